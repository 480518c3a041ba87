#pragma once

#include <QString>

// The certificates of the loopback HTTPS fakes, made with the openssl command once per test
// process (making them costs more than a whole test): "ca.pem" signed "server.pem"/"server.key"
// for 127.0.0.1 and localhost; "other-ca.pem" signed nothing the servers show.
namespace TestCertificates {

QString folder();

} // namespace TestCertificates
