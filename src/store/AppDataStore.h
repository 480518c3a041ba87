#pragma once

#include "platform/Defaults.h"
#include "platform/Timestamp.h"
#include "records/DictationStyle.h"
#include "records/PersonalDictionaryEntry.h"
#include "records/TranscriptEntry.h"
#include "records/VoiceSnippet.h"
#include "records/WritingSurface.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

class PendingRecordingStore;

// The user's data in the defaults: personal dictionary, voice snippets, dictation history,
// dismissed word suggestions and a style per writing surface.
//
// Nothing is kept in memory: every read decodes its key afresh and every change reads, edits and
// writes back one whole value, so copies of the store (which share the defaults, the recordings
// folder and the clock) always agree. Operations never throw; refusals are a false result.
//
// A stored value that cannot be read counts as empty, but is never lost: before the first write
// over it, it is kept in a file of its own beside the defaults ("<key>.unreadable.<UTC time>",
// Defaults::keepAside) and a warning is logged; when that copy cannot be written, nothing is
// replaced. An unreadable history still lists the dictations whose recordings wait, and keeps
// them when it is replaced.
//
// Changes go to the defaults, whose writer saves them off the calling thread: a false result of
// a change means it was refused or the defaults report a failed write (the change is then held in
// memory and saved again with the next change or at quit).
//
// Main thread only, like the defaults it uses.
class AppDataStore
{
public:
    static inline const QString dictionaryKey = QStringLiteral("personalDictionaryV2");
    static inline const QString legacyDictionaryKey = QStringLiteral("personalDictionary");
    static inline const QString snippetsKey = QStringLiteral("voiceSnippets");
    static inline const QString historyKey = QStringLiteral("transcriptHistory");
    static inline const QString dismissedKey = QStringLiteral("dismissedWordSuggestionsV1");
    static inline const QString surfaceStylesKey = QStringLiteral("surfaceStyles");

    static constexpr qsizetype maxSpellingLength = 80;
    static constexpr qsizetype maxHeardFormLength = 80;
    static constexpr qsizetype maxSpokenForms = 8;
    static constexpr qsizetype maxWords = 120;
    static constexpr qsizetype maxTriggerLength = 80;
    static constexpr qsizetype maxExpansionLength = 2000;
    static constexpr qsizetype maxSnippets = 40;
    static constexpr qsizetype historyLimit = 60;
    static constexpr double contextRetentionSeconds = 86400;
    static constexpr qsizetype maxDismissedKeys = 240;

    // `recordings` is where waiting recordings live: an entry that falls out of a full history
    // takes its recording along. Both must outlive the store and its copies.
    AppDataStore(Defaults& defaults, const PendingRecordingStore& recordings,
                 Clock clock = &Timestamp::now);

    // Personal dictionary, sorted by spelling, normalized. The first read of a domain without the
    // current key migrates the earlier plain word list once.
    std::vector<PersonalDictionaryEntry> dictionaryEntries() const;
    // Adds a word, or a heard form to the word of that spelling (in any case). The form may be
    // empty. False when refused or not stored.
    bool addDictionaryEntry(const QString& spelling, const QString& spokenForm) const;
    // With `replacing`: that word takes the spelling and exactly `forms`. Without: the word of
    // that spelling (or a new one) takes the spelling and gains `forms`. Forms that compare equal
    // to the spelling or to an earlier form are dropped; more than 8 are refused.
    bool saveReviewedSpelling(const QString& spelling, const QStringList& forms,
                              const std::optional<QUuid>& replacing) const;
    void removeDictionaryEntry(const QUuid& id) const;
    // Applies one remote word; nothing means it was deleted remotely. False, and nothing changes,
    // when the word would not be kept: the list is full (a remote word never pushes out a local
    // one) or its spelling is empty.
    //
    // A local word of the same spelling (in any case) under another id is never lost, and every
    // computer settles the meeting the same way, whichever of the two it held first: the word of
    // the smaller id keeps the spelling. Equal spellings whose heard forms all fit in one word
    // become that word with the forms of both; otherwise the other word takes a copy name.
    // `altered` tells whether what is now kept under `id` differs from the word received (a copy
    // name, more forms, or nothing: its forms went to the local word).
    bool importWord(const std::optional<PersonalDictionaryEntry>& entry, const QUuid& id,
                    bool* altered = nullptr) const;
    // Gives the word, snippet or dictation of `from` the id `to`; false when there is none.
    bool moveWord(const QUuid& from, const QUuid& to) const;
    bool moveSnippet(const QUuid& from, const QUuid& to) const;
    bool moveDictation(const QUuid& from, const QUuid& to) const;
    // `text` without a copy ending of its own, then " (saved copy)", or " (saved copy 2)" and on
    // when that is `taken`; cut so that the whole fits in `limit` characters.
    static QString copyName(const QString& text, qsizetype limit,
                            const std::function<bool(const QString&)>& taken);
    static inline const QString copySuffix = QStringLiteral(" (saved copy)");

    // True when a dictionary or snippet list is stored but cannot be read: it reads as empty,
    // which must not pass for a library the user emptied.
    bool hasUnreadableLists() const;

    // Voice snippets with a trigger and an expansion, sorted by trigger, at most 40.
    std::vector<VoiceSnippet> snippets() const;
    // Adds a snippet, or replaces the one whose trigger differs only in case.
    bool saveSnippet(const QString& trigger, const QString& expansion) const;
    void removeSnippet(const QUuid& id) const;
    // As importWord: false, and nothing changes, when the list is full or the snippet is empty.
    // Of two snippets with one trigger (in any case) under different ids, equal ones become the
    // one of the smaller id and different ones are both kept, the larger id's under a copy name.
    bool importSnippet(const std::optional<VoiceSnippet>& snippet, const QUuid& id,
                       bool* altered = nullptr) const;
    // The expansion of the first snippet whose trigger is a whole candidate (the text first, then
    // `matching`), compared by trigger key; otherwise the text unchanged.
    QString expandSnippet(const QString& text, const QStringList& matching) const;

    // The history, newest first, at most 60. Reading drops captured context that is no longer
    // needed (and stores the result).
    std::vector<TranscriptEntry> history() const;
    // Creates or replaces the entry of that identifier, at the front.
    void addHistory(const TranscriptEntry& entry) const;
    // Merges one entry from the account's library; never pushes out a waiting dictation.
    void importHistory(const TranscriptEntry& entry) const;

    // Remembers the comparison keys of dismissed suggestions, the newest 240.
    void dismissWordSuggestions(const QStringList& words) const;
    // Sets or (with nothing) removes the style of a writing surface.
    void setStyle(std::optional<DictationStyle> style, WritingSurface surface) const;

private:
    template <class T> struct Read
    {
        std::vector<T> items;
        bool unreadable = false; // a value is stored but could not be decoded
    };

    template <class T> Read<T> decoded(const QString& key) const;
    template <class T>
    bool storeList(const QString& key, const std::vector<T>& items, bool overUnreadable) const;
    bool store(const QString& key, const Defaults::Value& value, bool overUnreadable) const;
    bool moveAside(const QString& key) const;

    template <class T>
    bool moveItem(const QString& key, Read<T> read, const QUuid& from, const QUuid& to) const;

    Read<PersonalDictionaryEntry> readDictionary() const;
    Read<VoiceSnippet> readSnippets() const;
    Read<TranscriptEntry> readHistory() const;
    std::vector<TranscriptEntry> waitingEntries(const QByteArray& stored) const;
    std::vector<TranscriptEntry> shownHistory(std::vector<TranscriptEntry> stored) const;

    Defaults* m_defaults;
    const PendingRecordingStore* m_recordings;
    Clock m_clock;
};
