#include "service/AccountModel.h"

#include "service/SiteAddress.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

// The account's side of the service on this computer: its pages, whether it can start, and the
// refusal of the places a start needs, shown until what it names is mended.

void AccountModel::lookAgainAtStartRefusal()
{
    // The service answered: what the refusal named may have been mended meanwhile, and the
    // window must not keep telling the user to run its command.
    if (m_startRefusal)
        startLocalService();
}

void AccountModel::openSitePage(const QString& path)
{
    showSitePage(path);
}

QCoro::Task<void> AccountModel::showSitePage(QString path)
{
    if (!m_live)
        co_return;
    QPointer<AccountModel> self(this);
    std::optional<QUrl> page = SiteAddress::page(path);
    QString failure;
    if (m_localService) {
        QCoro::Task<LocalService::Reached> reaching = m_localService();
        const LocalService::Reached reached = co_await std::move(reaching);
        if (!self)
            co_return;
        page = reached.endpoint ? std::optional(reached.endpoint->pageURL(path)) : std::nullopt;
        failure = reached.failure;
        looked(reached);
    }
    if (page)
        openInBrowser(*page);
    else if (failure.isEmpty())
        setNotice(AccountNotice::error(siteUnreachableMessage));
    else
        setServiceNotice(HostedError::offline(failure));
}

QCoro::Task<std::optional<HostedError>> AccountModel::serviceFailure()
{
    if (!m_live || !m_localService)
        co_return std::nullopt;
    QPointer<AccountModel> self(this);
    QCoro::Task<LocalService::Reached> reaching = m_localService();
    const LocalService::Reached reached = co_await std::move(reaching);
    if (self)
        looked(reached);
    if (!reached.endpoint)
        co_return HostedError::offline(reached.failure);
    co_return std::nullopt;
}

QCoro::Task<void> AccountModel::startLocalService()
{
    QPointer<AccountModel> self(this);
    QCoro::Task<std::optional<HostedError>> checking = serviceFailure();
    const std::optional<HostedError> failure = co_await std::move(checking);
    // A sign-in started meanwhile says it itself.
    if (self && failure && m_state.kind != AccountState::Kind::signingIn)
        setServiceNotice(*failure);
}

void AccountModel::looked(const LocalService::Reached& reached)
{
    m_startFailure =
        reached.endpoint ? std::nullopt : std::optional(HostedError::offline(reached.failure));
    // A notice that said why it did not start says what this look found: the user may have
    // mended all of it, or a part.
    if (const std::optional<QString> before = m_noticeServiceStart) {
        if (m_startFailure)
            setServiceNotice(*m_startFailure, *before);
        else
            setNotice(std::nullopt);
    }
    setStartRefusal(reached.refusal ? std::optional(reached.refusal->render()) : std::nullopt);
}

void AccountModel::setStartRefusal(std::optional<QString> refusal)
{
    // Each look is told, also one that found what the last found: what is drawn from it is
    // drawn again.
    m_startRefusal = std::move(refusal);
    emit startRefusalChanged();
}
