#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>

// One JavaScript context over JavaScriptCore: scripts are evaluated into it and named global
// functions called with JSON values (strings, booleans, numbers, objects, arrays). A context is
// made for one use on one thread and dropped afterwards; it may be used from any thread, one
// thread at a time. A runaway script is stopped after `executionLimit` seconds.
class ScriptContext
{
public:
    // What a function returned, read once right after the call.
    struct Value
    {
        QString string;     // the engine's string conversion of the value
        bool truth = false; // the value's truth value
        bool isArray = false;
        // The value as JSON, for objects and arrays; none when it cannot be written as JSON.
        std::optional<QJsonValue> json;

        // The object member `key`, or undefined when the value is no object or lacks it.
        QJsonValue member(const QString& key) const;
    };

    // Throws std::runtime_error when the engine cannot make a context.
    explicit ScriptContext(double executionLimit = 10.0);
    ~ScriptContext();
    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;

    // Evaluates `source`; false when it raised an exception (then `error` holds its text).
    bool evaluate(const QString& source, QString* error = nullptr);
    // Calls the global function `name`. Nothing when the function is missing, throws, runs past
    // the execution limit, or returns undefined or null: "no value" never becomes the text
    // "undefined" or "null".
    std::optional<Value> call(const QString& name, const QJsonArray& arguments);

private:
    struct Handles;
    std::unique_ptr<Handles> m_handles;
};
