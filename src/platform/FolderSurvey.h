#pragma once

#include "platform/PlaceRefusal.h"

#include <QStringList>

#include <vector>

namespace PrivateFiles {

// The folders on the way to each of `paths`, and the paths themselves, that belong to this user
// or root and that others may write to, each once, in the order met, with what mends each; links
// are followed as the folder walk follows them, and sticky folders (which let no one replace what
// is not theirs) are left out. A link the user put in place of one of `paths` is judged as the
// walk judges it (`linkedFolderRefusal`), the folder it names by that rule alone. It only looks,
// so that one refusal can name every such place: the walk itself decides what is used.
std::vector<RefusedPlace> openPlacesOnTheWay(const QStringList& paths);

} // namespace PrivateFiles
