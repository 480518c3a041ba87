/*
 * Shows a title cut to a few lines while keeping the whole of it in m_title. setTitle() and each
 * resize call fit(), which cuts m_title afresh for the current width; the size hints are worked
 * out from the title too, not from the cut text. The accessible interface reports the full title
 * and offers a press that runs the same onClick as the mouse.
 */
#include "pages/notes/NoteTitleLabel.h"

#include "ui/ClampedText.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>

#include <cmath>
#include <mutex>

namespace {

// Read as the title it shows, with a press that does what a click does.
class TitleAccessible : public QAccessibleWidget
{
public:
    explicit TitleAccessible(NoteTitleLabel* label)
        : QAccessibleWidget(label, QAccessible::Button)
    {}

    NoteTitleLabel* label() const { return static_cast<NoteTitleLabel*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return label()->title();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override
    {
        if (name != pressAction())
            return QAccessibleWidget::doAction(name);
        if (label()->onClick)
            label()->onClick();
    }
};

QAccessibleInterface* titleAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("NoteTitleLabel") && object && object->isWidgetType())
        return new TitleAccessible(static_cast<NoteTitleLabel*>(object));
    // Null leaves the object to the other factories.
    return nullptr;
}

} // namespace

NoteTitleLabel::NoteTitleLabel(QWidget* parent)
    : QLabel(parent)
{
    static std::once_flag installed;
    // Accessibility factories serve the whole process, so this one is added once, with the first
    // label.
    std::call_once(installed, [] { QAccessible::installFactory(titleAccessible); });
}

void NoteTitleLabel::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    setAccessibleName(title);
    fit();
    // The cut text can stay the same while the full title, and with it the size hint, has changed.
    updateGeometry();
}

int NoteTitleLabel::heightForWidth(int width) const
{
    return int(std::ceil(qreal(clampedLines(m_title, font(), width, maxLines).size()) *
                         QFontMetricsF(font()).lineSpacing()));
}

QSize NoteTitleLabel::sizeHint() const
{
    // A title 900 wide asks for 600 and the height of its wrapped lines there; one 200 wide asks
    // for 200.
    const int width =
        int(std::ceil(std::min<qreal>(QFontMetricsF(font()).horizontalAdvance(m_title), 600)));
    return {width, heightForWidth(width)};
}

QSize NoteTitleLabel::minimumSizeHint() const
{
    return {40, int(std::ceil(QFontMetricsF(font()).lineSpacing()))};
}

void NoteTitleLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void NoteTitleLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (onClick)
        onClick();
}

void NoteTitleLabel::fit()
{
    setText(
        clampedLines(m_title, font(), contentsRect().width(), maxLines).join(QLatin1Char('\n')));
}
