#pragma once

#include "notes/store/NoteAudioPiece.h"

#include <QString>

#include <vector>

// Joins section recordings into one audio file in place of `target`. Throws on failure.
class NoteAudioExporting
{
public:
    virtual ~NoteAudioExporting() = default;
    virtual void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) = 0;
};
