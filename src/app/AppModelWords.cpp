/*
 * Keeps the suggested words in step with the history, the personal dictionary and the dismissed
 * keys. A refresh drops settled suggestions at once, then leaves its input in
 * m_wordDiscoveryRequest for a coroutine that searches on m_wordWork and publishes the result. One
 * such loop runs at a time, and the slot holds only the newest input, so several refreshes during
 * a search lead to one further search.
 */
#include "app/AppModel.h"

#include "platform/Defaults.h"
#include "platform/Text.h"
#include "words/WordSuggestions.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

void AppModel::setDictionaryEntries(std::vector<PersonalDictionaryEntry> entries)
{
    m_dictionaryEntries = std::move(entries);
    emit dictionaryEntriesChanged();
}

void AppModel::setSnippets(std::vector<VoiceSnippet> snippets)
{
    m_snippets = std::move(snippets);
    emit snippetsChanged();
}

void AppModel::refreshWordSuggestions()
{
    QStringList texts;
    texts.reserve(qsizetype(m_history.size()));
    for (const TranscriptEntry& entry : m_history)
        texts.append(entry.rawText.value_or(entry.text));
    const QStringList stored =
        m_env.defaults->stringArray(AppDataStore::dismissedKey).value_or(QStringList());
    const QSet<QString> dismissed(stored.begin(), stored.end());

    // A saved or dismissed suggestion leaves the list now, not when the worker answers.
    QSet<QString> settled;
    for (const QString& key : dismissed)
        settled.insert(Text::nfc(key));
    for (const PersonalDictionaryEntry& entry : m_dictionaryEntries) {
        settled.insert(Text::nfc(WordSuggestions::key(entry.spelling)));
        for (const QString& form : entry.spokenForms)
            settled.insert(Text::nfc(WordSuggestions::key(form)));
    }
    // One settled form drops the whole suggestion. Both sides pass through Text::nfc, so a
    // composed and a decomposed “é” match.
    const auto removed = std::erase_if(m_wordSuggestions, [&](const WordSuggestion& s) {
        return std::any_of(s.forms.begin(), s.forms.end(), [&](const QString& form) {
            return settled.contains(Text::nfc(WordSuggestions::key(form)));
        });
    });
    if (removed > 0)
        emit wordSuggestionsChanged();

    // Replaces a request still waiting, which would describe older data.
    m_wordDiscoveryRequest = WordDiscoveryInput{texts, m_dictionaryEntries, dismissed};
    if (m_wordDiscoveryRunning) {
        // The running discovery answers for older data: it stops, and this request follows it.
        m_wordDiscoveryStop.request_stop();
        return;
    }
    runWordDiscovery();
}

QCoro::Task<void> AppModel::runWordDiscovery()
{
    QPointer<AppModel> self(this);
    // Set before the first wait, so a refresh that arrives meanwhile does not start a second loop.
    m_wordDiscoveryRunning = true;
    while (m_wordDiscoveryRequest) {
        WordDiscoveryInput input = std::move(*m_wordDiscoveryRequest);
        m_wordDiscoveryRequest.reset();
        // A stop source cannot be rearmed once stopped, so each run needs its own.
        m_wordDiscoveryStop = std::stop_source();
        const std::stop_token stop = m_wordDiscoveryStop.get_token();
        // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        QFuture<std::vector<WordSuggestion>> work =
            QtConcurrent::run(&m_wordWork, [input = std::move(input), stop] {
                return WordSuggestions::discover(input.texts, input.dictionary, input.dismissed,
                                                 stop);
            });
        std::vector<WordSuggestion> found = co_await work;
        if (!self)
            co_return;
        // A stopped run answers nothing; the newer request is next.
        if (stop.stop_requested() || found == m_wordSuggestions)
            continue;
        m_wordSuggestions = std::move(found);
        emit wordSuggestionsChanged();
        // A slot of the signal may have destroyed the model.
        if (!self)
            co_return;
    }
    // Nothing suspends between the loop's last test and this line, so no request can slip in
    // between and be left waiting.
    m_wordDiscoveryRunning = false;
}
