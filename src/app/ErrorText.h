#pragma once

#include <QString>

#include <exception>

// The sentence the user is shown for a failure that ended a dictation.
namespace ErrorText {

QString describe(std::exception_ptr error);

} // namespace ErrorText
