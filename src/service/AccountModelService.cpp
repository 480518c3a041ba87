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
        setStartRefusal(reached.refusal ? std::optional(reached.refusal->render()) : std::nullopt);
    }
    if (page)
        openInBrowser(*page);
    else
        setNotice(AccountNotice::error(
            failure.isEmpty() ? siteUnreachableMessage
                              : HostedError::offline(failure).message(HostedContext::account)));
}

QCoro::Task<std::optional<HostedError>> AccountModel::serviceFailure()
{
    if (!m_live || !m_localService)
        co_return std::nullopt;
    QPointer<AccountModel> self(this);
    QCoro::Task<LocalService::Reached> reaching = m_localService();
    const LocalService::Reached reached = co_await std::move(reaching);
    if (self)
        setStartRefusal(reached.refusal ? std::optional(reached.refusal->render()) : std::nullopt);
    if (!reached.endpoint)
        co_return HostedError::offline(reached.failure);
    // There now (the user mended what it said): what the launch said of it goes.
    if (self && m_serviceNotice && m_notice == m_serviceNotice)
        setNotice(std::nullopt);
    co_return std::nullopt;
}

QCoro::Task<void> AccountModel::startLocalService()
{
    QPointer<AccountModel> self(this);
    QCoro::Task<std::optional<HostedError>> checking = serviceFailure();
    const std::optional<HostedError> failure = co_await std::move(checking);
    // A sign-in started meanwhile says it itself.
    if (self && failure && m_state.kind != AccountState::Kind::signingIn) {
        m_serviceNotice = AccountNotice::error(failure->message(HostedContext::account));
        setNotice(m_serviceNotice);
    }
}

void AccountModel::setStartRefusal(std::optional<QString> refusal)
{
    if (refusal == m_startRefusal)
        return;
    const QString mended = refusal ? QString() : m_startRefusal.value_or(QString());
    m_startRefusal = std::move(refusal);
    emit startRefusalChanged(mended);
}
