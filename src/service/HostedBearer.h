#pragma once

#include <QString>

// The credential handed to one request of the web-service client.
struct HostedBearer
{
    enum class Kind
    {
        token,  // send `token` as the bearer
        none,   // no usable credential
        locked, // the keyring did not answer
    };
    Kind kind = Kind::none;
    QString token;

    static HostedBearer withToken(const QString& token) { return {Kind::token, token}; }
    static HostedBearer none() { return {Kind::none, {}}; }
    static HostedBearer locked() { return {Kind::locked, {}}; }

    friend bool operator==(const HostedBearer&, const HostedBearer&) = default;
};
