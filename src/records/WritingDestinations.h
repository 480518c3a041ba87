#pragma once

#include <QString>

#include <span>

// The kind of place dictated text is going to, from the application's identity: "email",
// "slack" (team chat), "messaging", "ai" or "generic". The first four are the raw values of
// WritingSurface.
//
// The identity is one of: a macOS-style bundle identifier (synced settings and history carry
// them), the desktop-file id of a Linux application without its ".desktop" suffix
// ("org.gnome.evolution"), its WM_CLASS ("thunderbird"), or "web:" followed by the lower-case
// host of the focused page. Only whole texts match, after trimming and lower-casing.
namespace WritingDestinations {

QString detect(const QString& identity);

struct Entry
{
    const char* identity; // lower case
    const char* category;
};

// The whole table in comparison order: every text occurs once and in one category.
std::span<const Entry> entries();

} // namespace WritingDestinations
