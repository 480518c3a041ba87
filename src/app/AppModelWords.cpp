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
    const auto removed = std::erase_if(m_wordSuggestions, [&](const WordSuggestion& s) {
        return std::any_of(s.forms.begin(), s.forms.end(), [&](const QString& form) {
            return settled.contains(Text::nfc(WordSuggestions::key(form)));
        });
    });
    if (removed > 0)
        emit wordSuggestionsChanged();

    runWordDiscovery(++m_wordSuggestionGeneration, texts, m_dictionaryEntries, dismissed);
}

QCoro::Task<void> AppModel::runWordDiscovery(quint64 generation, QStringList texts,
                                             std::vector<PersonalDictionaryEntry> dictionary,
                                             QSet<QString> dismissed)
{
    QPointer<AppModel> self(this);
    ++m_wordSuggestionsPending;
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<std::vector<WordSuggestion>> work = QtConcurrent::run(
        &m_wordWork, [texts = std::move(texts), dictionary = std::move(dictionary),
                      dismissed = std::move(dismissed)] {
            return WordSuggestions::discover(texts, dictionary, dismissed);
        });
    std::vector<WordSuggestion> found = co_await work;
    if (!self)
        co_return;
    --m_wordSuggestionsPending;
    // An older request that finishes late never replaces a newer answer.
    if (generation != m_wordSuggestionGeneration || found == m_wordSuggestions)
        co_return;
    m_wordSuggestions = std::move(found);
    emit wordSuggestionsChanged();
}
