#pragma once

#include "audio/SectionWriterConfiguration.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class WaveFileWriter;

// Mixes a note's microphone and computer-audio samples (16 kHz mono float) into one track and
// writes it as overlapping section files "part-<i>.wav" in the note's folder, with an envelope
// file "part-<i>.env" of both sources' levels beside each. Every section after the first starts
// with the last overlapSeconds of the one before (audio and envelope). Headers are rewritten and
// both files synchronised every checkpoint, so a crash loses at most that much of a section.
//
// Not thread-safe: the owner's serial queue appends to the two queues and calls drain(). File
// errors are thrown as FileError and leave what was written.
class SectionWriter
{
public:
    SectionWriter(QString directory, bool hasSystemSource,
                  SectionWriterConfiguration configuration = {});
    ~SectionWriter();
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;

    const SectionWriterConfiguration& configuration() const { return m_configuration; }

    // Called from within openSection() and closeSection() with (section index, ms): opened with
    // the section's start, closed with its end, in recording time.
    std::function<void(qint64, qint64)> onSectionOpened;
    std::function<void(qint64, qint64)> onSectionClosed;

    // Samples waiting to be mixed and written; the owner appends.
    std::vector<float> microphoneQueue;
    std::vector<float> systemQueue;
    // While set, the queues are mixed; the owner clears it (and empties systemQueue) when the
    // computer audio is lost, and the microphone is then written alone.
    bool systemSourceActive;
    // Set by the owner once the final flush succeeded.
    bool finished = false;

    // −1 before the first section.
    qint64 sectionIndex() const { return m_sectionIndex; }
    // Mixed samples written since the recording began (carried overlap not counted again).
    qint64 writtenSamples() const { return m_writtenSamples; }
    // Samples in the envelope frame not yet written.
    qint64 frameCount() const { return m_frameCount; }
    // The WAV of section `index` in the note's folder.
    QString sectionAudioPath(qint64 index) const;

    // Opens the next section, writes the carried samples and envelope records first.
    void openSection(const std::vector<qint16>& carrying, const std::vector<QByteArray>& frames);
    // Writes the queues: mixed as far as both hold samples, a source that runs ahead by more
    // than the allowed lag alone; with `flush`, everything. Nothing before the first section.
    void drain(bool flush);
    // Writes the pending envelope frame, if it holds at least one sample.
    void writeEnvelopeFrame();
    // Closes the open section's files (final header) and reports its end; nothing when none is
    // open.
    void closeSection();

private:
    // Writes `count` samples of one or both sources (null for a missing one).
    void emitSamples(const float* microphone, const float* system, size_t count);
    void checkpoint();
    QString sectionPath(qint64 index, const char* extension) const;

    QString m_directory;
    SectionWriterConfiguration m_configuration;
    const qint64 m_sectionLength;
    const qint64 m_overlapLength;
    const qint64 m_frameLength;
    const size_t m_tailFrameLimit;
    const qint64 m_allowedLag;
    const qint64 m_checkpointInterval;

    qint64 m_writtenSamples = 0;
    qint64 m_sectionIndex = -1;
    std::unique_ptr<WaveFileWriter> m_wave;
    int m_envelope = -1;
    qint64 m_sectionSamples = 0;
    std::deque<qint16> m_tail;
    std::deque<QByteArray> m_tailFrames;
    qint64 m_frameCount = 0;
    double m_microphoneSquares = 0;
    double m_systemSquares = 0;
    qint64 m_samplesSinceCheckpoint = 0;
    std::vector<qint16> m_mixed;
};
