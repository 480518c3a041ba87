/*
 * Runs scripts in a JavaScriptCore context of its own and moves values across the border between
 * Qt and the engine. evaluate() leaves its definitions on the context's global object, where
 * call() later looks functions up by name, so scripts must be evaluated before their functions are
 * called. Arguments go in through Handles::toValue(); the result is copied out into a Value made
 * of Qt types before call() returns, so no engine value outlives the call.
 */
#include "platform/ScriptContext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <JavaScriptCore/JavaScript.h>

#include <stdexcept>
#include <vector>

// Exported by JavaScriptCore but declared only in a private header: stops a script that runs
// longer than the limit (the engine raises an uncatchable termination exception).
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback, void* context);
}

namespace {

struct StringDeleter
{
    void operator()(OpaqueJSString* s) const { JSStringRelease(s); }
};
using JsString = std::unique_ptr<OpaqueJSString, StringDeleter>;

JsString jsString(const QString& text)
{
    // Both sides hold UTF-16 units, so the text is passed without conversion; the length goes with
    // it, so a null character inside does not end it.
    static_assert(sizeof(JSChar) == sizeof(QChar));
    return JsString(
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.utf16()), text.size()));
}

QString qString(JSStringRef s)
{
    return QString(reinterpret_cast<const QChar*>(JSStringGetCharactersPtr(s)),
                   qsizetype(JSStringGetLength(s)));
}

// The engine's string conversion; nothing when the conversion itself throws.
std::optional<QString> stringOf(JSContextRef ctx, JSValueRef value)
{
    JSValueRef exception = nullptr;
    const JsString s(JSValueToStringCopy(ctx, value, &exception));
    if (exception || !s)
        return std::nullopt;
    return qString(s.get());
}

} // namespace

struct ScriptContext::Handles
{
    JSContextGroupRef group = nullptr;
    JSGlobalContextRef context = nullptr;

    // The context goes before the group it lives in. Either may be null: when the ScriptContext
    // constructor throws, m_handles is already built and this destructor releases what was made so
    // far.
    ~Handles()
    {
        if (context)
            JSGlobalContextRelease(context);
        if (group)
            JSContextGroupRelease(group);
    }

    JSValueRef toValue(const QJsonValue& v) const
    {
        switch (v.type()) {
        case QJsonValue::Bool:
            return JSValueMakeBoolean(context, v.toBool());
        case QJsonValue::Double:
            return JSValueMakeNumber(context, v.toDouble());
        case QJsonValue::String:
            return JSValueMakeString(context, jsString(v.toString()).get());
        case QJsonValue::Array:
        case QJsonValue::Object: {
            // Containers cross as JSON text that the engine parses, so the script gets ordinary
            // objects and arrays of its own rather than wrappers around Qt data.
            const QJsonDocument doc =
                v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
            const JsString json = jsString(QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
            return JSValueMakeFromJSONString(context, json.get());
        }
        case QJsonValue::Null:
            return JSValueMakeNull(context);
        case QJsonValue::Undefined:
            break;
        }
        return JSValueMakeUndefined(context);
    }
};

QJsonValue ScriptContext::Value::member(const QString& key) const
{
    if (!json || !json->isObject())
        return QJsonValue(QJsonValue::Undefined);
    return json->toObject().value(key);
}

ScriptContext::ScriptContext(double executionLimit)
    : m_handles(std::make_unique<Handles>())
{
    m_handles->group = JSContextGroupCreate();
    if (!m_handles->group)
        throw std::runtime_error("no JavaScript context group");
    // A limit of zero or less sets none, and scripts then run unbounded. With a null callback the
    // engine ends the script as soon as the time is up, without asking.
    if (executionLimit > 0)
        JSContextGroupSetExecutionTimeLimit(m_handles->group, executionLimit, nullptr, nullptr);
    m_handles->context = JSGlobalContextCreateInGroup(m_handles->group, nullptr);
    if (!m_handles->context)
        throw std::runtime_error("no JavaScript context");
}

ScriptContext::~ScriptContext() = default;

bool ScriptContext::evaluate(const QString& source, QString* error)
{
    JSValueRef exception = nullptr;
    JSEvaluateScript(m_handles->context, jsString(source).get(), nullptr, nullptr, 1, &exception);
    if (!exception)
        return true;
    if (error)
        *error = stringOf(m_handles->context, exception).value_or(QStringLiteral("exception"));
    return false;
}

std::optional<ScriptContext::Value> ScriptContext::call(const QString& name,
                                                        const QJsonArray& arguments)
{
    JSContextRef ctx = m_handles->context;
    JSValueRef exception = nullptr;
    // Finds what a script declared with `function` or `var`, or assigned to the global object;
    // top-level `let` and `const` names are not properties of that object and come back undefined.
    const JSValueRef fn =
        JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), jsString(name).get(), &exception);
    if (exception || !JSValueIsObject(ctx, fn))
        return std::nullopt;
    const JSObjectRef function = JSValueToObject(ctx, fn, nullptr);
    if (!function || !JSObjectIsFunction(ctx, function))
        return std::nullopt;

    // The collector scans the stack, not this vector's heap buffer: each argument is protected
    // until the call is over, or making a later one could collect it.
    std::vector<JSValueRef> args;
    // With the room reserved, push_back() below cannot throw between protecting a value and
    // recording it, so the guard unprotects exactly what was protected.
    args.reserve(size_t(arguments.size()));
    const auto unprotect = qScopeGuard([&] {
        for (const JSValueRef a : args)
            JSValueUnprotect(ctx, a);
    });
    for (const QJsonValue& a : arguments) {
        const JSValueRef value = m_handles->toValue(a);
        JSValueProtect(ctx, value);
        args.push_back(value);
    }
    const JSValueRef result =
        JSObjectCallAsFunction(ctx, function, nullptr, args.size(), args.data(), &exception);
    // A script stopped by the execution limit also ends here, since its termination arrives as an
    // exception.
    if (exception || !result || JSValueIsUndefined(ctx, result) || JSValueIsNull(ctx, result))
        return std::nullopt;

    Value value;
    // For a returned [1,2] this gives "1,2", with truth and isArray true and json holding the
    // array. An object whose toString() throws makes the whole call yield nothing, although the
    // function itself succeeded.
    const std::optional<QString> string = stringOf(ctx, result);
    if (!string)
        return std::nullopt;
    value.string = *string;
    value.truth = JSValueToBoolean(ctx, result);
    value.isArray = JSValueIsArray(ctx, result);
    if (JSValueIsObject(ctx, result)) {
        // A result that JSON cannot express, such as an object that contains itself, raises an
        // exception here; `json` then stays empty while the string and truth value are kept.
        const JsString json(JSValueCreateJSONString(ctx, result, 0, &exception));
        if (!exception && json) {
            const QJsonDocument doc = QJsonDocument::fromJson(qString(json.get()).toUtf8());
            if (doc.isObject())
                value.json = doc.object();
            else if (doc.isArray())
                value.json = doc.array();
        }
    }
    return value;
}
