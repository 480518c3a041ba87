/*
 * Stores dictionary words, voice snippets, dictation history, dismissed suggestion keys and
 * per-surface styles as whole values in a Defaults object. Nothing is cached: a change reads the
 * value, edits a copy and writes all of it back. A read also tells whether the stored value failed
 * to decode, and writers hand that flag on so the old value is kept aside before it is replaced.
 * Imported words and snippets that clash with a local one are settled by id, the smaller id
 * keeping its name. History entries can name a recording that still waits, so trimming the list
 * spares those entries as long as it can.
 */
#include "store/AppDataStore.h"

#include "platform/JsonCoding.h"
#include "platform/PathBytes.h"
#include "platform/Text.h"
#include "records/TextNormalization.h"
#include "store/PendingRecordingStore.h"
#include "words/WordSuggestions.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcDataStore, "data-store")

namespace {

// Ids of history entries made from a recording's file name alone.
const QUuid recordingNamespace(QStringLiteral("c78d3043-1ec1-41d3-9d06-0053d93cf7f9"));

bool containsCaseInsensitive(const QStringList& list, const QString& text)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const QString& item) { return Text::caseInsensitiveEqual(item, text); });
}

// The first item whose text field equals `text` without regard to case.
template <class List, class Item>
auto findSame(List& list, QString Item::*field, const QString& text)
{
    // The iterator points into the caller's own list, so a match can be edited in place; it is
    // end() when nothing matches, and adding to or erasing from the vector invalidates it.
    return std::find_if(list.begin(), list.end(), [&](const Item& item) {
        return Text::caseInsensitiveEqual(item.*field, text);
    });
}

// A set of lower-cased texts compared by canonical equivalence.
class LowercaseSet
{
public:
    // Adds the text; false when an equal text was already there.
    bool insert(const QString& text) { return insertKey(Text::nfcKey(Text::lowercased(text))); }
    // Takes a key the caller has already normalized, which lets saveReviewedSpelling compare by
    // word key instead of by lower-cased text.
    bool insertKey(const QString& key)
    {
        if (m_keys.contains(key))
            return false;
        m_keys.insert(key);
        return true;
    }

private:
    QSet<QString> m_keys;
};

template <class T, class Key> void sortByText(std::vector<T>& items, Key key)
{
    // Stable, so items whose texts compare equal keep their stored order and do not swap places
    // from one read to the next.
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return Text::localizedCaseInsensitiveCompare(key(a), key(b)) < 0;
    });
}

template <class T> void truncate(std::vector<T>& items, qsizetype count)
{
    // Cuts from the end, so the order the caller has set up beforehand decides which items are
    // lost.
    if (qsizetype(items.size()) > count)
        items.resize(count);
}

QString bounded(const QString& text, qsizetype maximum)
{
    return TextNormalization::bounded(text, maximum);
}

// The heard forms bounded, without empty ones, repeats or the spelling, in any case.
QStringList boundedForms(const QString& spelling, const QStringList& forms)
{
    LowercaseSet seen;
    // With the spelling already in the set, a form that only repeats the word counts as a
    // duplicate: for "Qt", the forms "qt", "cute" and "Cute" leave just "cute".
    seen.insert(spelling);
    QStringList out;
    for (const QString& form : forms) {
        const QString bForm = bounded(form, AppDataStore::maxHeardFormLength);
        if (!bForm.isEmpty() && seen.insert(bForm))
            out.append(bForm);
    }
    return out;
}

// Uses the same key as LowercaseSet::insert, so two words importWord sees as one spelling are the
// ones normalizedDictionary would reduce to one.
bool sameSpelling(const QString& a, const QString& b)
{
    return Text::nfcKey(Text::lowercased(a)) == Text::nfcKey(Text::lowercased(b));
}

bool isCopyName(const QString& text)
{
    // Matches only at the end of the text, for example " (saved copy)" or " (saved copy 2)". It
    // has to stay in step with the suffixes that copyName builds.
    static const QRegularExpression ending(QStringLiteral(" \\(saved copy(?: [0-9]+)?\\)$"));
    return ending.match(text).hasMatch();
}

// The forms of two words of one spelling as one word's, when they fit in one. Versions kept
// apart as copies are never joined.
std::optional<QStringList> joinedForms(const PersonalDictionaryEntry& keeper,
                                       const PersonalDictionaryEntry& other)
{
    // The comparison here is exact, while importWord finds its match without regard to case.
    // "Github" and "GitHub" therefore meet in importWord but are not joined, and one of them
    // becomes a copy.
    const QString spelling = bounded(keeper.spelling, AppDataStore::maxSpellingLength);
    if (spelling != bounded(other.spelling, AppDataStore::maxSpellingLength) ||
        isCopyName(spelling))
        return std::nullopt;
    // The keeper's forms come first, so its way of writing a repeated form wins. Too many forms
    // give no result instead of a cut list: five and four different ones make nine, over the limit
    // of eight, and both words stay apart with their forms.
    const QStringList forms = boundedForms(spelling, keeper.spokenForms + other.spokenForms);
    if (forms.size() > AppDataStore::maxSpokenForms)
        return std::nullopt;
    return forms;
}

// Bounded spellings and forms, the first of a spelling and of a form winning, at most 8 forms a
// word and 120 words in spelling order.
std::vector<PersonalDictionaryEntry>
normalizedDictionary(const std::vector<PersonalDictionaryEntry>& entries)
{
    std::vector<PersonalDictionaryEntry> result;
    LowercaseSet spellings;
    for (const auto& entry : entries) {
        const QString spelling = bounded(entry.spelling, AppDataStore::maxSpellingLength);
        // The earlier entry wins, so a word appended at the end loses to an equal spelling before
        // it. Callers therefore look for a clash before they append.
        if (spelling.isEmpty() || !spellings.insert(spelling))
            continue;
        QStringList forms = boundedForms(spelling, entry.spokenForms);
        // Surplus forms are cut quietly here, whereas joinedForms and saveReviewedSpelling refuse
        // a list that is too long.
        if (forms.size() > AppDataStore::maxSpokenForms)
            forms.resize(AppDataStore::maxSpokenForms);
        result.push_back(PersonalDictionaryEntry{entry.id, spelling, forms});
    }
    sortByText(result, [](const PersonalDictionaryEntry& e) { return e.spelling; });
    // Cutting after the sort drops the words last in spelling order, not those added last. The
    // methods that add a word check the limit first, so that a new word cannot push out another.
    truncate(result, AppDataStore::maxWords);
    return result;
}

void sortNewestFirst(std::vector<TranscriptEntry>& entries)
{
    // Entries with the same time keep their order, so one that addHistory put at the front stays
    // ahead of an older one with an equal time.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
}

bool isBlank(const QString& text)
{
    return Text::trimmed(text).isEmpty();
}

} // namespace

// Both references are kept as plain pointers, so the two objects must live as long as this store
// is used. The clock is handed in and supplies the current time for the stamps and the retention
// check.
AppDataStore::AppDataStore(Defaults& defaults, const PendingRecordingStore& recordings, Clock clock)
    : m_defaults(&defaults)
    , m_recordings(&recordings)
    , m_clock(std::move(clock))
{}

// Reading and writing whole values

template <class T> AppDataStore::Read<T> AppDataStore::decoded(const QString& key) const
{
    // A key that is not there gives an empty list that does not count as unreadable, so the first
    // write needs nothing kept aside.
    Read<T> read;
    if (!m_defaults->contains(key))
        return read;
    const auto data = m_defaults->data(key);
    try {
        // A value of another type goes through the same handler as broken JSON: the items stay
        // empty and the flag is set.
        if (!data)
            throw Json::DecodeError("not data");
        read.items = Json::decodeList<T>(*data);
    } catch (const Json::DecodeError& error) {
        read.unreadable = true;
        // Read often; the warning comes when the value is kept aside.
        qCDebug(lcDataStore) << "stored" << key << "cannot be read:" << error.what();
    }
    return read;
}

template <class T>
bool AppDataStore::storeList(const QString& key, const std::vector<T>& items,
                             bool overUnreadable) const
{
    return store(key, Defaults::Value(Json::encodeList(items)), overUnreadable);
}

bool AppDataStore::store(const QString& key, const Defaults::Value& value,
                         bool overUnreadable) const
{
    // The old value has to be kept before it is overwritten. When that fails, nothing is written
    // and the caller gets false, with the stored value unchanged.
    if (overUnreadable && !moveAside(key))
        return false;
    return m_defaults->set(key, value);
}

bool AppDataStore::moveAside(const QString& key) const
{
    const auto value = m_defaults->value(key);
    // With no value there is nothing to lose, so the write may go ahead.
    if (!value)
        return true;
    // The stamp is in UTC and has whole seconds, so a change at 14:07:09 UTC ends it with
    // "T140709Z".
    const QString stamp =
        m_clock().toDateTime().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // A file of its own: a key in the domain would be rewritten with every later change.
    const auto kept = m_defaults->keepAside(key + QStringLiteral(".unreadable.") + stamp, *value);
    if (!kept) {
        qCWarning(lcDataStore) << "could not keep the unreadable" << key << "- it stays unchanged";
        return false;
    }
    qCWarning(lcDataStore) << "unreadable" << key << "kept as" << *kept << "before replacing it";
    return true;
}

// Personal dictionary

AppDataStore::Read<PersonalDictionaryEntry> AppDataStore::readDictionary() const
{
    // Only the presence of the key counts, so a dictionary that cannot be read does not start the
    // migration again. The normalized list is not written back here; the next change stores it.
    if (m_defaults->contains(dictionaryKey)) {
        auto read = decoded<PersonalDictionaryEntry>(dictionaryKey);
        read.items = normalizedDictionary(read.items);
        return read;
    }
    // One-time migration of the plain word list; it runs even when that list is missing, so the
    // current key exists from now on. The old list is left as it was.
    std::vector<PersonalDictionaryEntry> migrated;
    if (const auto words = m_defaults->data(legacyDictionaryKey)) {
        try {
            const QJsonValue list = Json::parse(*words);
            if (!list.isArray())
                throw Json::DecodeError("expected an array");
            // The old list is taken whole or not at all: one element that is not a string discards
            // the words collected so far, and an empty dictionary is stored.
            for (const auto& word : list.toArray()) {
                if (!word.isString())
                    throw Json::DecodeError("expected a string");
                migrated.push_back(
                    PersonalDictionaryEntry{QUuid::createUuid(), word.toString(), {}});
            }
        } catch (const Json::DecodeError&) {
            migrated.clear();
        }
    }
    migrated = normalizedDictionary(migrated);
    // The ids were made just now, so they must be stored: otherwise the next read would give the
    // same words other ids, and a removal or edit by id would not find them.
    storeList(dictionaryKey, migrated, false);
    return {migrated, false};
}

std::vector<PersonalDictionaryEntry> AppDataStore::dictionaryEntries() const
{
    return readDictionary().items;
}

bool AppDataStore::addDictionaryEntry(const QString& spelling, const QString& spokenForm) const
{
    const QString word = bounded(spelling, maxSpellingLength);
    const QString form = bounded(spokenForm, maxHeardFormLength);
    if (word.isEmpty())
        return false;
    auto read = readDictionary();
    auto& entries = read.items;
    const auto found = findSame(entries, &PersonalDictionaryEntry::spelling, word);
    if (found != entries.end()) {
        // For a known word, false means that there was nothing new to add or no room for another
        // form; the stored entry is left alone.
        if (form.isEmpty() || Text::caseInsensitiveEqual(form, word) ||
            containsCaseInsensitive(found->spokenForms, form) ||
            found->spokenForms.size() >= maxSpokenForms)
            return false;
        // The stored spelling is kept: adding "github" with the form "git hub" to "GitHub" changes
        // only the forms.
        found->spokenForms.append(form);
    } else {
        // Checked before adding, since normalizedDictionary would otherwise cut the last word in
        // spelling order, which may be a different one.
        if (qsizetype(entries.size()) >= maxWords)
            return false;
        entries.push_back(PersonalDictionaryEntry{
            QUuid::createUuid(), word, form.isEmpty() ? QStringList() : QStringList{form}});
    }
    // Normalizing again moves a new word to its place in spelling order.
    return storeList(dictionaryKey, normalizedDictionary(entries), read.unreadable);
}

// With an id in `replacing`, that word gets the new spelling and exactly the given forms. Without
// one, the forms are added to the word of the same spelling, or a new word is made. Each check
// comes before the write, so a refusal leaves the stored list alone.
bool AppDataStore::saveReviewedSpelling(const QString& spelling, const QStringList& forms,
                                        const std::optional<QUuid>& replacing) const
{
    const QString word = bounded(spelling, maxSpellingLength);
    if (word.isEmpty())
        return false;
    auto read = readDictionary();
    auto& entries = read.items;

    PersonalDictionaryEntry working;
    QStringList candidates;
    std::optional<size_t> position;
    if (replacing) {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.id == *replacing; });
        if (found == entries.end())
            return false;
        // Taking over another word's spelling is refused, because normalizing would drop one of
        // the two. The word itself is left out of the check, so a change of case alone is allowed.
        const bool takenByAnother = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.id != *replacing && Text::caseInsensitiveEqual(e.spelling, word);
        });
        if (takenByAnother)
            return false;
        working = *found;
        position = size_t(found - entries.begin());
        // The given forms stand in for the old ones, so a form the caller leaves out is removed
        // from the word.
        candidates = forms;
    } else {
        const auto found = findSame(entries, &PersonalDictionaryEntry::spelling, word);
        if (found != entries.end()) {
            working = *found;
            position = size_t(found - entries.begin());
            // Stored forms come first and so win over a new form with the same key.
            candidates = found->spokenForms + forms;
        } else {
            if (qsizetype(entries.size()) >= maxWords)
                return false;
            working = PersonalDictionaryEntry{QUuid::createUuid(), QString(), {}};
            candidates = forms;
        }
    }
    working.spelling = word;

    // Forms are compared by word key here, so "Open AI" and "open-ai" are one form.
    LowercaseSet keys;
    // The word's own key goes in first, so a form that only writes the word differently is
    // dropped: for the word "open-ai", "Open AI" is no form.
    keys.insertKey(Text::nfcKey(WordSuggestions::key(word)));
    QStringList cleaned;
    for (const QString& candidate : candidates) {
        const QString form = bounded(candidate, maxHeardFormLength);
        if (!form.isEmpty() && keys.insertKey(Text::nfcKey(WordSuggestions::key(form))))
            cleaned.append(form);
    }
    // Counted after repeats are gone, so a word with eight forms can be saved again with one of
    // them repeated. A ninth different form makes the whole save fail instead of being cut.
    if (cleaned.size() > maxSpokenForms)
        return false;
    working.spokenForms = cleaned;

    // The edit was made on a copy and goes into the list only now. An edited word returns to its
    // old index, so it keeps its id.
    if (position)
        entries[*position] = working;
    else
        entries.push_back(working);
    return storeList(dictionaryKey, normalizedDictionary(entries), read.unreadable);
}

void AppDataStore::removeDictionaryEntry(const QUuid& id) const
{
    // When the dictionary cannot be read, the items are empty: the old value is then kept aside
    // and an empty list stored, or nothing changes if it cannot be kept.
    auto read = readDictionary();
    std::erase_if(read.items, [&](const auto& e) { return e.id == id; });
    storeList(dictionaryKey, read.items, read.unreadable);
}

// No entry means that the word with this id is removed; otherwise the received word takes the
// place of the one with this id. `altered` reports that the stored result differs from what was
// received, and false is returned when the word was not taken.
bool AppDataStore::importWord(const std::optional<PersonalDictionaryEntry>& entry, const QUuid& id,
                              bool* altered) const
{
    if (altered)
        *altered = false;
    auto read = readDictionary();
    auto& list = read.items;
    // The earlier version goes first, so an update does not clash with itself and still fits in a
    // full list. This happens only in the copy, so a later refusal leaves the stored word as it
    // was.
    std::erase_if(list, [&](const auto& e) { return e.id == id; });
    if (!entry) {
        storeList(dictionaryKey, list, read.unreadable);
        return true;
    }
    PersonalDictionaryEntry received = *entry;
    const auto same = std::find_if(list.begin(), list.end(), [&](const auto& e) {
        return sameSpelling(e.spelling, bounded(received.spelling, maxSpellingLength));
    });
    if (same != list.end()) {
        // Deciding by id and not by who is local gives the same answer on both sides: two
        // computers that receive each other's word pick the same keeper.
        const bool receivedWins = received.id < same->id;
        // These refer to the received word or to the element in the list, so changes to them take
        // effect in place. The list must not grow while they are in use.
        PersonalDictionaryEntry& keeper = receivedWins ? received : *same;
        PersonalDictionaryEntry& other = receivedWins ? *same : received;
        if (const auto forms = joinedForms(keeper, other)) {
            keeper.spokenForms = *forms;
            if (!receivedWins) {
                // Its forms live on in the local word.
                if (altered)
                    *altered = true;
                return storeList(dictionaryKey, normalizedDictionary(list), read.unreadable);
            }
            // Compared with the received forms after the same bounding: if "cute" was received and
            // the local word adds "queue tee", the result has two forms instead of one and counts
            // as altered.
            if (altered)
                *altered = *forms != boundedForms(bounded(entry->spelling, maxSpellingLength),
                                                  entry->spokenForms);
            // The received word has taken over the forms, so the local one goes and its id with
            // it. `other` refers to that element and must not be used afterwards.
            list.erase(same);
        } else {
            const QString spelling = bounded(other.spelling, maxSpellingLength);
            // The word with the larger id is renamed. The received word is not in the list yet, so
            // its spelling is checked separately.
            other.spelling = copyName(spelling, maxSpellingLength, [&](const QString& name) {
                return sameSpelling(name, received.spelling) ||
                       std::any_of(list.begin(), list.end(),
                                   [&](const auto& e) { return sameSpelling(name, e.spelling); });
            });
            // A heard form stays in one word: computers that each joined a third word's forms
            // into their own would otherwise keep those forms in the word and in its copy.
            LowercaseSet kept;
            for (const QString& form : keeper.spokenForms)
                kept.insert(bounded(form, maxHeardFormLength));
            QStringList own;
            for (const QString& form : other.spokenForms) {
                if (kept.insert(bounded(form, maxHeardFormLength)))
                    own.append(form);
            }
            other.spokenForms = own;
            // The received word differs from what was sent only when it is the one that became the
            // copy; otherwise the local word was changed.
            if (altered)
                *altered = !receivedWins;
        }
    }
    if (qsizetype(list.size()) >= maxWords)
        return false;
    list.push_back(received);
    const auto kept = normalizedDictionary(list);
    // Normalizing may drop the received word, for example when its spelling is empty once bounded.
    // The list is then not stored and the caller learns that the word was not taken.
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& e) { return e.id == id; }))
        return false;
    storeList(dictionaryKey, kept, read.unreadable);
    return true;
}

template <class T>
bool AppDataStore::moveItem(const QString& key, Read<T> read, const QUuid& from,
                            const QUuid& to) const
{
    // The list came by value, so the edit stays in this copy until it is stored. An unknown id
    // ends here without a write.
    const auto found = std::find_if(read.items.begin(), read.items.end(),
                                    [&](const T& item) { return item.id == from; });
    if (found == read.items.end())
        return false;
    found->id = to;
    return storeList(key, read.items, read.unreadable);
}

bool AppDataStore::moveWord(const QUuid& from, const QUuid& to) const
{
    return moveItem(dictionaryKey, readDictionary(), from, to);
}

bool AppDataStore::moveSnippet(const QUuid& from, const QUuid& to) const
{
    return moveItem(snippetsKey, readSnippets(), from, to);
}

bool AppDataStore::moveDictation(const QUuid& from, const QUuid& to) const
{
    return moveItem(historyKey, readHistory(), from, to);
}

QString AppDataStore::copyName(const QString& text, qsizetype limit,
                               const std::function<bool(const QString&)>& taken)
{
    QString base = text;
    // Old endings are stripped first, repeatedly if several are stacked, so a copy of "Qt (saved
    // copy 2)" starts again from "Qt" and endings do not pile up.
    while (isCopyName(base))
        base.truncate(base.lastIndexOf(QStringLiteral(" (saved copy")));
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? copySuffix : QStringLiteral(" (saved copy %1)").arg(n);
        // The base gives way and not the suffix, which is what makes the name differ. With a limit
        // of 20, " (saved copy 2)" takes 15 characters and leaves 5 for the base; a space left at
        // the cut is trimmed.
        const qsizetype room = std::max<qsizetype>(0, limit - Text::graphemeCount(suffix));
        const QString name = Text::trimmed(Text::graphemePrefix(base, room)) + suffix;
        if (!taken(name))
            return name;
    }
}

// Voice snippets

AppDataStore::Read<VoiceSnippet> AppDataStore::readSnippets() const
{
    auto read = decoded<VoiceSnippet>(snippetsKey);
    // Incomplete snippets are left out of the result only; the stored list loses them with the
    // next change.
    std::erase_if(read.items,
                  [](const auto& s) { return s.trigger.isEmpty() || s.expansion.isEmpty(); });
    sortByText(read.items, [](const VoiceSnippet& s) { return s.trigger; });
    truncate(read.items, maxSnippets);
    return read;
}

bool AppDataStore::hasUnreadableLists() const
{
    return readDictionary().unreadable || readSnippets().unreadable;
}

std::vector<VoiceSnippet> AppDataStore::snippets() const
{
    return readSnippets().items;
}

bool AppDataStore::saveSnippet(const QString& trigger, const QString& expansion) const
{
    const QString phrase = bounded(trigger, maxTriggerLength);
    // Trimmed, then cut; the cut text is not trimmed again.
    const QString text = Text::graphemePrefix(Text::trimmed(expansion), maxExpansionLength);
    if (phrase.isEmpty() || text.isEmpty())
        return false;
    auto read = readSnippets();
    auto& list = read.items;
    const auto found = findSame(list, &VoiceSnippet::trigger, phrase);
    if (found != list.end()) {
        // The snippet keeps its id, and its trigger takes on the case just typed.
        found->trigger = phrase;
        found->expansion = text;
    } else {
        // The limit holds only for new triggers, so an existing snippet can still be edited when
        // the list is full.
        if (qsizetype(list.size()) >= maxSnippets)
            return false;
        list.push_back(VoiceSnippet{QUuid::createUuid(), phrase, text});
    }
    return storeList(snippetsKey, list, read.unreadable);
}

void AppDataStore::removeSnippet(const QUuid& id) const
{
    auto read = readSnippets();
    std::erase_if(read.items, [&](const auto& s) { return s.id == id; });
    storeList(snippetsKey, read.items, read.unreadable);
}

// Follows the same contract as importWord: no snippet means removal, and `altered` tells that the
// stored result is not what was received.
bool AppDataStore::importSnippet(const std::optional<VoiceSnippet>& snippet, const QUuid& id,
                                 bool* altered) const
{
    if (altered)
        *altered = false;
    auto read = readSnippets();
    auto& list = read.items;
    std::erase_if(list, [&](const auto& s) { return s.id == id; });
    if (snippet) {
        // One that the next read would leave out is not taken either.
        if (snippet->trigger.isEmpty() || snippet->expansion.isEmpty())
            return false;
        VoiceSnippet received = *snippet;
        const auto same = findSame(list, &VoiceSnippet::trigger, received.trigger);
        if (same != list.end()) {
            const bool receivedWins = received.id < same->id;
            // Only an exact match of trigger and expansion is a duplicate, and the one with the
            // smaller id stays. Triggers that differ just in case, or have different expansions,
            // are both kept, one of them renamed.
            if (same->trigger == received.trigger && same->expansion == received.expansion) {
                if (!receivedWins) {
                    if (altered)
                        *altered = true;
                    // The write is still needed, since an earlier snippet with the received id may
                    // have been taken out of the list above.
                    return storeList(snippetsKey, list, read.unreadable);
                }
                list.erase(same);
            } else {
                VoiceSnippet& other = receivedWins ? *same : received;
                // The new name must be free both in the list and against the received trigger,
                // which has not been added yet.
                other.trigger = copyName(other.trigger, maxTriggerLength, [&](const QString& name) {
                    return Text::caseInsensitiveEqual(name, received.trigger) ||
                           findSame(list, &VoiceSnippet::trigger, name) != list.end();
                });
                if (altered)
                    *altered = !receivedWins;
            }
        }
        if (qsizetype(list.size()) >= maxSnippets)
            return false;
        list.push_back(received);
    }
    storeList(snippetsKey, list, read.unreadable);
    return true;
}

QString AppDataStore::expandSnippet(const QString& text, const QStringList& matching) const
{
    const auto list = snippets();
    QStringList triggerKeys;
    // Computed once and kept at the same index as the snippets, since each candidate is compared
    // with the whole list.
    for (const auto& snippet : list)
        triggerKeys.append(TextNormalization::trigger(snippet.trigger));
    // The dictated text is tried before the alternatives, and a match on an earlier candidate wins
    // wherever its snippet stands in the list. Without a match the text comes back unchanged.
    QStringList candidates{text};
    candidates += matching;
    for (const QString& candidate : candidates) {
        const QString key = TextNormalization::trigger(candidate);
        // A trigger of punctuation only has an empty key; it must not fire on every dictation
        // that has no words.
        if (key.isEmpty())
            continue;
        for (size_t i = 0; i < list.size(); ++i) {
            if (Text::canonicallyEqual(triggerKeys[qsizetype(i)], key))
                return list[i].expansion;
        }
    }
    return text;
}

// History

// The dictations of an unreadable history whose recordings still wait: left out, they would be
// stranded, since only history entries lead to waiting recordings. An element that decodes is
// kept as it is; one that does not is kept as a bare waiting entry when its recording exists.
std::vector<TranscriptEntry> AppDataStore::waitingEntries(const QByteArray& stored) const
{
    std::vector<TranscriptEntry> waiting;
    QJsonValue list;
    try {
        list = Json::parse(stored);
    } catch (const Json::DecodeError&) {
        return waiting;
    }
    // A value that is not an array gives an empty one here, so the result is then empty as well.
    for (const QJsonValue& element : list.toArray()) {
        try {
            auto entry = TranscriptEntry::fromJson(element);
            // A readable entry without a recording is not carried over; it remains in the value
            // kept aside at the next change.
            if (entry.recordingFileName)
                waiting.push_back(std::move(entry));
            continue;
        } catch (const Json::DecodeError&) {
        }
        // An element that is not an object gives an empty one, so the lookups below yield defaults
        // instead of failing.
        const QJsonObject object = element.toObject();
        const QString name = object.value(QStringLiteral("recordingFileName")).toString();
        const auto recording = m_recordings->url(name);
        if (!recording)
            continue;
        // What is missing comes from the recording, so that every read gives the same entry
        // (one that a later change can replace by its id): it is named by its dictation's id.
        TranscriptEntry entry;
        // Tried in turn: the stored id, the file's base name, then an id computed from the whole
        // name. Each gives the same result on the next read, which a random id would not.
        auto id = Json::parseUuid(object.value(QStringLiteral("id")).toString());
        if (!id)
            id = Json::parseUuid(QFileInfo(name).completeBaseName());
        entry.id = id.value_or(QUuid::createUuidV5(recordingNamespace, name));
        const QJsonValue created = object.value(QStringLiteral("createdAt"));
        struct stat status = {};
        const QDateTime modified =
            ::stat(PathBytes::encode(*recording).constData(), &status) == 0
                ? QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec, Qt::UTC)
                      .addMSecs(status.st_mtim.tv_nsec / 1'000'000)
                : QDateTime();
        // The stored time comes first, then the file's modification time, whose nanoseconds are
        // cut to milliseconds (250,000,000 become 250). The current time is the last resort and
        // would differ between reads.
        entry.createdAt = created.isDouble()   ? Timestamp{created.toDouble()}
                          : modified.isValid() ? Timestamp::fromDateTime(modified)
                                               : m_clock();
        entry.text = object.value(QStringLiteral("text")).toString();
        entry.source = object.value(QStringLiteral("source")).toString();
        entry.polished = object.value(QStringLiteral("polished")).toBool();
        entry.recordingFileName = name;
        if (const QJsonValue error = object.value(QStringLiteral("transcriptionError"));
            error.isString())
            entry.transcriptionError = error.toString();
        waiting.push_back(std::move(entry));
    }
    return waiting;
}

AppDataStore::Read<TranscriptEntry> AppDataStore::readHistory() const
{
    auto read = decoded<TranscriptEntry>(historyKey);
    // The flag stays set although entries were rescued, so the next change still keeps the
    // original value aside.
    if (read.unreadable)
        read.items = waitingEntries(m_defaults->data(historyKey).value_or(QByteArray()));
    const Timestamp now = m_clock();
    // Reading can itself write: once context has been cleared, the shorter list is stored so that
    // the captured text does not stay in the defaults.
    bool pruned = false;
    for (auto& entry : read.items) {
        auto& settings = entry.dictationSettings;
        if (!settings)
            continue;
        // Captured context is kept only while a recording may still be transcribed with it.
        const bool keep =
            entry.recordingFileName && now.secondsSince(entry.createdAt) <= contextRetentionSeconds;
        // An entry with no context left does not count as pruned, so ordinary reads cause no
        // write. Without a recording the context goes at once, however new the entry is.
        if (keep ||
            (!settings->contextBefore && !settings->contextAfter && !settings->conversationContext))
            continue;
        settings->contextBefore.reset();
        settings->contextAfter.reset();
        settings->conversationContext.reset();
        pruned = true;
    }
    // Never over an unreadable list: that is kept aside first, at the next change.
    if (pruned && !read.unreadable)
        storeList(historyKey, read.items, false);
    return read;
}

// Leaves out empty entries that wait for nothing and sorts newest first (stable).
std::vector<TranscriptEntry> AppDataStore::shownHistory(std::vector<TranscriptEntry> stored) const
{
    // A blank entry with a recording stays, since its text may still come.
    std::erase_if(stored, [](const auto& e) { return isBlank(e.text) && !e.recordingFileName; });
    sortNewestFirst(stored);
    return stored;
}

std::vector<TranscriptEntry> AppDataStore::history() const
{
    auto shown = shownHistory(readHistory().items);
    // Only the returned list is cut; the stored one may hold more.
    truncate(shown, historyLimit);
    return shown;
}

void AppDataStore::addHistory(const TranscriptEntry& entry) const
{
    const auto read = readHistory();
    // The whole stored history, not only the 60 shown: a waiting entry past the 60th place must
    // not vanish without its recording.
    auto list = shownHistory(read.items);
    // An entry with a known id replaces the earlier one, so a dictation can be saved again without
    // appearing twice.
    std::erase_if(list, [&](const auto& e) { return e.id == entry.id; });
    // Put first whatever its time, because the loop below leaves the first place alone; history()
    // sorts by time when it shows the list.
    list.insert(list.begin(), entry);

    // Over the limit, the oldest entries that wait for nothing go first; a waiting entry goes only
    // when nothing else is left, and takes its recording and section cache along. The new entry
    // itself always stays.
    QStringList droppedRecordings;
    while (qsizetype(list.size()) > historyLimit) {
        // The last entry is the fallback when each one after the first still waits. With 61
        // entries of which only the one at index 40 is done, the search from the end stops at 40
        // and no recording is lost.
        size_t victim = list.size() - 1;
        for (size_t i = list.size() - 1; i >= 1; --i) {
            if (!list[i].recordingFileName) {
                victim = i;
                break;
            }
        }
        if (const auto& name = list[victim].recordingFileName)
            droppedRecordings.append(*name);
        list.erase(list.begin() + qsizetype(victim));
    }
    // An unreadable list that cannot be kept stays as it is, naming its recordings.
    if (read.unreadable && !moveAside(historyKey))
        return;
    // The unreadable value has already been kept aside, so the flag is false here; otherwise it
    // would be kept a second time.
    storeList(historyKey, list, false);
    // Only once no entry on disk names them any more. The folder is copied: the defaults may
    // outlive this store.
    if (!droppedRecordings.isEmpty()) {
        m_defaults->whenWritten([recordings = *m_recordings, droppedRecordings] {
            for (const QString& name : droppedRecordings)
                recordings.remove(name);
        });
    }
}

void AppDataStore::importHistory(const TranscriptEntry& entry) const
{
    // An entry without text has nothing to show, so it is ignored and the stored list is not
    // touched.
    if (isBlank(entry.text))
        return;
    const auto read = readHistory();
    auto rest = shownHistory(read.items);
    std::erase_if(rest, [&](const auto& e) { return e.id == entry.id; });

    // Split so that the limit cuts only finished entries; waiting ones all stay, and no recording
    // needs removing here.
    std::vector<TranscriptEntry> waiting;
    std::vector<TranscriptEntry> done;
    const auto place = [&](const TranscriptEntry& e) {
        (e.recordingFileName ? waiting : done).push_back(e);
    };
    // Placed ahead of the others, so the stable sort keeps it first among finished entries of the
    // same time.
    place(entry);
    for (const auto& e : rest)
        place(e);
    sortNewestFirst(done);
    // With a limit of 60 and 10 waiting entries, 50 finished ones fit; with 65 waiting, none do
    // and the list stays over the limit. An imported entry older than the rest can itself be cut.
    truncate(done, std::max<qsizetype>(0, historyLimit - qsizetype(waiting.size())));
    waiting.insert(waiting.end(), done.begin(), done.end());
    storeList(historyKey, waiting, read.unreadable);
}

// Dismissed suggestions and styles

void AppDataStore::dismissWordSuggestions(const QStringList& words) const
{
    const auto stored = m_defaults->stringArray(dismissedKey);
    // The key exists but holds no string list, so its value has to be kept aside before it is
    // replaced.
    const bool unreadable = !stored && m_defaults->contains(dismissedKey);
    QStringList keys = stored.value_or(QStringList());
    for (const QString& word : words) {
        const QString key = WordSuggestions::key(word);
        // Taking the key out and appending it again moves it to the end, so the list runs from the
        // longest ago to the most recently dismissed.
        keys.removeIf([&](const QString& k) { return Text::canonicallyEqual(k, key); });
        keys.append(key);
    }
    if (keys.size() > maxDismissedKeys)
        keys = keys.mid(keys.size() - maxDismissedKeys);
    store(dismissedKey, Defaults::Value(keys), unreadable);
}

void AppDataStore::setStyle(std::optional<DictationStyle> style, WritingSurface surface) const
{
    const auto stored = m_defaults->stringMap(surfaceStylesKey);
    const bool unreadable = !stored && m_defaults->contains(surfaceStylesKey);
    Defaults::StringMap styles = stored.value_or(Defaults::StringMap());
    // Without a style the surface's entry is removed, so no choice is stored for it; the other
    // surfaces keep theirs.
    if (style)
        styles.insert(rawValue(surface), rawValue(*style));
    else
        styles.remove(rawValue(surface));
    store(surfaceStylesKey, Defaults::Value(styles), unreadable);
}
