#pragma once

#include "notes/store/NoteAudioPiece.h"

#include <QString>

#include <stop_token>
#include <vector>

// Joins section recordings into one audio file in place of `target`. Throws on failure.
class NoteAudioExporting
{
public:
    virtual ~NoteAudioExporting() = default;
    virtual void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) = 0;
    // Ends early with OperationCancelled once `stop` is requested, the target left as it was;
    // an exporter that cannot stop runs to its end.
    virtual void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target,
                             std::stop_token stop)
    {
        (void)stop;
        exportAudio(pieces, target);
    }
};
