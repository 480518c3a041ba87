// The requests of a pass: saves, the conflict copies of refused ones, and moves of an item whose
// id another kind holds.
#include "sync/WorkspacePass.h"

#include "platform/HttpTransport.h"
#include "platform/OperationCancelled.h"
#include "platform/Text.h"
#include "platform/TransportError.h"
#include "service/HostedClient.h"
#include "service/HostedFailure.h"

#include <QJsonDocument>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace workspace;

QCoro::Task<WorkspaceSync::Answer> WorkspaceSync::post(Pass& pass, QJsonObject body)
{
    if (pass.stop.stop_requested())
        throw OperationCancelled();
    body.insert(QStringLiteral("accountId"), pass.uid);
    if (transport)
        co_return co_await transport(body, pass.token, pass.stop);
    const Answer answer = co_await send(body, pass.token, pass.stop);
    if (answer.body.value(QStringLiteral("error")).toString() == QLatin1String("account_changed"))
        throw SyncError(accountChangedMessage);
    if (answer.status != 200 && answer.status != 409) {
        const QJsonValue message = answer.body.value(QStringLiteral("message"));
        throw SyncError(message.isString() ? message.toString() : unavailableMessage);
    }
    co_return answer;
}

QCoro::Task<WorkspaceSync::Answer> WorkspaceSync::send(QJsonObject body, QString token,
                                                       std::stop_token stop)
{
    if (!m_session)
        m_session = HostedClient::makeSession();
    HttpTransport* session = m_session.get();
    const EndpointSource localService = m_localService;
    // The answer is read on the worker too: a large library's first read is many megabytes.
    struct Received
    {
        HttpResponse response;
        QJsonObject body;
    };
    QFuture<Received> transfer =
        QtConcurrent::run(session->pool(), [session, localService, body, token, stop] {
            HttpRequest request;
            QUrl base = HostedClient::productionBaseURL();
            if (localService) {
                std::optional<LocalServiceEndpoint> endpoint;
                try {
                    endpoint = localService();
                } catch (const HostedError& e) {
                    // The service could not start: the status line says why.
                    throw HostedFailure(e, HostedContext::account);
                }
                if (!endpoint) {
                    Received none;
                    none.response.failureKind = TransportError::Kind::cannotConnectToHost;
                    return none;
                }
                base = endpoint->baseURL();
                request.trustedCertificate = endpoint->certificatePem;
            }
            request.url = QUrl(base.toString() + QStringLiteral("account"));
            request.headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + token.toUtf8()}};
            request.idleTimeout = std::chrono::seconds(idleTimeoutSeconds);
            request.maxAnswerBytes = maxAnswerBytes;
            request.body = Json::canonical(body);
            Received received{session->post(request, stop), {}};
            if (received.response.outcome == HttpResponse::Outcome::answered) {
                const QJsonDocument document = QJsonDocument::fromJson(received.response.body);
                if (document.isObject())
                    received.body = document.object();
            }
            return received;
        });
    const Received received = co_await transfer;
    const HttpResponse& response = received.response;
    switch (response.outcome) {
    case HttpResponse::Outcome::cancelled:
        throw OperationCancelled();
    case HttpResponse::Outcome::failed:
    case HttpResponse::Outcome::foreignServer:
        qCInfo(lcWorkspace) << "request failed:" << response.failure;
        throw TransportError(response.failureKind);
    case HttpResponse::Outcome::unreadable:
        // Not an HTTP answer: status 0.
        co_return Answer{};
    case HttpResponse::Outcome::answered:
        break;
    }
    co_return Answer{response.status, received.body};
}

QCoro::Task<void> WorkspaceSync::upload(Pass& pass, QJsonObject body)
{
    pass.state.insert(outboxKey, body);
    co_await persist(pass);
    Answer answer;
    if (body.contains(recoveryKey))
        answer = co_await postCopy(pass, body);
    else
        answer = co_await post(pass, body);
    const QJsonValue saved = answer.body.value(recordKey);
    if (answer.status == 200 && saved.isObject() && saved.toObject().value(idKey).isString()) {
        const QJsonObject s = saved.toObject();
        bool taken = true;
        const QJsonObject recovery = body.value(recoveryKey).toObject();
        const QJsonValue original = recovery.value(QStringLiteral("originalID"));
        const QJsonValue remote = recovery.value(QStringLiteral("remote"));
        if (original.isString() && remote.isObject()) {
            // A conflict copy sent again: finish what its first sending could not. The answer
            // replaces a copy here only as the pass knows it, and the web's version replaces
            // the original only while it is the version refused.
            const QString copyId = pass.localId(s.value(idKey).toString());
            const QString originalId = pass.localId(original.toString());
            const QJsonValue localHash = recovery.value(QStringLiteral("localHash"));
            const bool replaces =
                localHash.isString() &&
                kindOf(remote.toObject()) == kindOf(body.value(recordKey).toObject());
            QJsonObject entries;
            entries.insert(copyId, entryFrom(s, copyId, hash(pass.localForm(s)), 0, true));
            if (replaces)
                entries.insert(originalId, expectedEntry(pass, remote.toObject(), originalId));
            co_await expect(pass, entries);
            Record here = s;
            here.insert(idKey, copyId);
            const Written written = co_await applyRecord(here, pass.known(copyId));
            taken = written.outcome == Written::Outcome::taken;
            if (taken)
                pass.applied = true;
            else if (written.outcome == Written::Outcome::notTaken)
                countNotTaken(pass, s);
            if (replaces) {
                ReadAs refused;
                refused.hash = localHash.toString();
                co_await applyAndEnter(pass, remote.toObject(), originalId, refused);
            }
        }
        if (taken) {
            const QString id = pass.localId(s.value(idKey).toString());
            pass.baseline.insert(id, entryFrom(s, id, hash(pass.localForm(s)), 0, true));
        }
        co_await settled(pass);
        co_return;
    }

    // Refused: the record changed in the web library. The local edit becomes a copy.
    // An item that the pass had none of (removed here, or moved away) is written only while
    // there is still none.
    const ReadAs none;
    const QJsonValue refusedValue = body.value(recordKey);
    if (!refusedValue.isObject())
        throw SyncError(changedElsewhereMessage);
    const QJsonObject refused = refusedValue.toObject();
    const QString refusedId = pass.localId(refused.value(idKey).toString());
    const QJsonValue current = answer.body.value(recordKey);
    if (isTrue(refused.value(deletedKey))) {
        // Edited elsewhere since it was read: the edit wins over the deletion and comes back here.
        // With nothing of this kind left to delete, the entry goes; the pass goes on either way.
        if (current.isObject() && kindOf(current.toObject()) == kindOf(refused) &&
            !isTrue(current.toObject().value(deletedKey))) {
            QJsonObject entry;
            entry.insert(refusedId, expectedEntry(pass, current.toObject(), refusedId));
            co_await expect(pass, entry);
            co_await applyAndEnter(pass, current.toObject(), refusedId, none);
        } else {
            pass.baseline.remove(refusedId);
        }
        co_await settled(pass);
        co_return;
    }
    const bool sameKind = current.isObject() && kindOf(current.toObject()) == kindOf(refused);
    if (sameKind && isTrue(current.toObject().value(deletedKey))) {
        // Deleted elsewhere meanwhile: the edit wins and is saved over the deletion.
        co_await upload(pass, saveBody(refused, versionOf(current.toObject())));
        co_return;
    }
    if (sameKind &&
        hash(madeHere(pass.localForm(current.toObject()))) == hash(pass.localForm(refused))) {
        // The web library already holds this version, as far as an item keeps it.
        enter(pass, refusedId,
              entryFrom(current.toObject(), refusedId, hash(pass.localForm(refused)), 0, true));
        co_await settled(pass);
        co_return;
    }
    if (current.isObject() && kindOf(current.toObject()) != kindOf(refused)) {
        // Not an edit elsewhere but another item under this id: this one moves to an id of its
        // own and is saved there once.
        if (const auto moved = co_await moveAside(pass, kindOf(refused), refusedId)) {
            // That record may be held here already, under an id of its own: it is not taken
            // twice, and no entry of the moved item stays to delete it.
            if (pass.localId(current.toObject().value(idKey).toString()) == refusedId) {
                QJsonObject entry;
                entry.insert(refusedId, expectedEntry(pass, current.toObject(), refusedId));
                co_await expect(pass, entry);
                co_await applyAndEnter(pass, current.toObject(), refusedId, none);
            } else {
                pass.baseline.remove(refusedId);
            }
            co_await settled(pass);
            if (const auto made = co_await localRecord(*moved))
                co_await upload(pass, saveBody(made->record, 0));
            co_return;
        }
    }
    QJsonObject copy = refused;
    if (sameKind && kindOf(refused) == QLatin1String("word")) {
        // A heard form the web's version has already stays there only: a copy never holds it
        // twice. A version with nothing else of its own gives way to the web's.
        const QJsonObject web = current.toObject();
        QSet<QString> theirs;
        for (const QJsonValue& form :
             web.value(QStringLiteral("data"))[QStringLiteral("spokenForms")].toArray())
            theirs.insert(Text::lowercased(form.toString()));
        QJsonArray own;
        for (const QJsonValue& form :
             refused.value(QStringLiteral("data"))[QStringLiteral("spokenForms")].toArray()) {
            if (!theirs.contains(Text::lowercased(form.toString())))
                own.append(form);
        }
        if (own.isEmpty() &&
            web.value(QStringLiteral("title")) == refused.value(QStringLiteral("title"))) {
            // Only while the word is still the version refused.
            QJsonObject entry;
            entry.insert(refusedId, expectedEntry(pass, web, refusedId, 0, false));
            co_await expect(pass, entry);
            ReadAs asRefused;
            asRefused.hash = hash(pass.localForm(refused));
            co_await applyAndEnter(pass, web, refusedId, asRefused, 0, false);
            co_await settled(pass);
            co_return;
        }
        copy.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("spokenForms"), own}});
    }
    const QString localHash = hash(pass.localForm(refused));
    copy.insert(idKey,
                Json::uuidText(QUuid::createUuidV5(copyNamespace, kindOf(refused) + u':' +
                                                                      refusedId + u':' + localHash))
                    .toLower());
    const QString copyTitle = copyName(refused);
    copy.insert(QStringLiteral("title"), copyTitle);
    // A snippet is known by its trigger: a copy with the same one would replace the original
    // wherever it is applied.
    if (kindOf(refused) == QLatin1String("snippet")) {
        QJsonObject fields = refused.value(QStringLiteral("data")).toObject();
        fields.insert(QStringLiteral("trigger"), copyTitle);
        copy.insert(QStringLiteral("data"), fields);
    }
    QJsonObject copyBody = saveBody(copy, 0);
    QJsonObject recovery;
    recovery.insert(QStringLiteral("originalID"), refused.value(idKey).toString());
    recovery.insert(QStringLiteral("remote"), current.toObject());
    recovery.insert(QStringLiteral("localHash"), localHash);
    copyBody.insert(recoveryKey, recovery);
    pass.state.insert(outboxKey, copyBody);
    co_await persist(pass);
    // Computers whose edits lost alike make one copy: another's may be here already, and is
    // replaced by the answer only as the pass knows it, never over an edit made since.
    const QString copyId = copy.value(idKey).toString();
    const Answer copied = co_await postCopy(pass, copyBody);
    const QJsonValue savedCopy = copied.body.value(recordKey);
    if (copied.status != 200 || !savedCopy.isObject())
        throw SyncError(copyNotSavedMessage);
    const bool replaces = sameKind;
    QJsonObject entries;
    entries.insert(copyId, expectedEntry(pass, savedCopy.toObject(), copyId, 1, false));
    if (replaces)
        entries.insert(refusedId, expectedEntry(pass, current.toObject(), refusedId, 0, false));
    co_await expect(pass, entries);
    co_await applyAndEnter(pass, savedCopy.toObject(), copyId, pass.known(copyId), 1, false);
    // The original takes the web's version only while it is still the version refused.
    if (replaces) {
        ReadAs asRefused;
        asRefused.hash = localHash;
        co_await applyAndEnter(pass, current.toObject(), refusedId, asRefused, 0, false);
    }
    co_await settled(pass);
}

QCoro::Task<void> WorkspaceSync::settled(Pass& pass)
{
    // Whatever it wrote has its entry in the baseline now, kept with this write.
    pass.state.remove(outboxKey);
    co_await persist(pass);
    clearExpected(pass);
}

QCoro::Task<WorkspaceSync::Answer> WorkspaceSync::postCopy(Pass& pass, QJsonObject body)
{
    Answer answer = co_await post(pass, body);
    const QJsonObject copy = body.value(recordKey).toObject();
    const QJsonObject current = answer.body.value(recordKey).toObject();
    if (answer.status != 409 || current.isEmpty() || kindOf(current) != kindOf(copy))
        co_return answer;
    if (!isTrue(current.value(deletedKey)))
        co_return Answer{200, {{recordKey, current}}};
    body.insert(QStringLiteral("expectedVersion"), versionOf(current));
    body.insert(QStringLiteral("mutationId"), Json::uuidText(QUuid::createUuid()));
    co_return co_await post(pass, body);
}

QString WorkspaceSync::copyName(const Record& refused) const
{
    const QString title = refused.value(QStringLiteral("title")).toString();
    const QString kind = kindOf(refused);
    // Words and snippets are known by their spelling and trigger, which a copy must not share
    // with any other, or it would take that one's place wherever it is applied.
    if (kind == QLatin1String("word")) {
        const auto words = data.dictionaryEntries();
        return AppDataStore::copyName(
            title, AppDataStore::maxSpellingLength, [&words](const QString& name) {
                return std::any_of(words.begin(), words.end(), [&](const auto& w) {
                    return Text::caseInsensitiveEqual(w.spelling, name);
                });
            });
    }
    if (kind == QLatin1String("snippet")) {
        const auto snippets = data.snippets();
        const QJsonValue trigger = refused.value(QStringLiteral("data"))[QStringLiteral("trigger")];
        return AppDataStore::copyName(
            trigger.isString() ? trigger.toString() : title, AppDataStore::maxTriggerLength,
            [&snippets](const QString& name) {
                return std::any_of(snippets.begin(), snippets.end(), [&](const auto& s) {
                    return Text::caseInsensitiveEqual(s.trigger, name);
                });
            });
    }
    return Text::graphemePrefix(title + AppDataStore::copySuffix, titleLimit);
}

QCoro::Task<std::optional<QString>> WorkspaceSync::moveAside(Pass& pass, QString kind, QString id)
{
    const auto from = Json::parseUuid(id);
    if (!from)
        co_return std::nullopt;
    // The same on every computer, so that computers moving one item agree where it goes.
    QUuid to = QUuid::createUuidV5(movedNamespace, kind + u':' + id);
    if (co_await localRecord(Json::uuidText(to).toLower())) {
        // Taken by another item that moved from this id: one another computer held under it.
        // This one takes an id of its content, so that neither replaces the other anywhere.
        const auto here = co_await localRecord(id);
        if (!here)
            co_return std::nullopt;
        to = QUuid::createUuidV5(movedNamespace, kind + u':' + id + u':' + here->hash);
        if (co_await localRecord(Json::uuidText(to).toLower()))
            co_return std::nullopt;
    }
    bool moved = false;
    if (kind == QLatin1String("word")) {
        moved = data.moveWord(*from, to);
    } else if (kind == QLatin1String("snippet")) {
        moved = data.moveSnippet(*from, to);
    } else if (kind == QLatin1String("dictation")) {
        moved = data.moveDictation(*from, to);
    } else if (kind == QLatin1String("note")) {
        NotesStore* store = &notes;
        const QUuid noteId = *from;
        QFuture<bool> moving = QtConcurrent::run(
            &m_notesWork, [store, noteId, to] { return store->moveNote(noteId, to); });
        moved = co_await moving;
    }
    if (!moved)
        co_return std::nullopt;
    pass.applied = true;
    qCInfo(lcWorkspace).noquote() << "a" << kind << "moved from" << id << "to"
                                  << to.toString(QUuid::WithoutBraces)
                                  << "for a record of another kind under its id";
    co_return Json::uuidText(to).toLower();
}
