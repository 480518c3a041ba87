// A small application to dictate into, driven by the integration tests: a line edit, a password
// field, a read-only text view and a text edit. Commands arrive one per line on standard input;
// changes and focus moves are reported on standard output.
//   focus NAME | text NAME TEXT | caret NAME POS | select NAME START LENGTH | copy TEXT | quit
//   busy MS: the next Ctrl+V finds the application busy for MS ms, as on a loaded computer
// Positions are UTF-16 units. Text arguments use \n for a line break.
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>
#include <utility>

namespace {

void report(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString escaped(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// Holds the application's one thread when the next paste key arrives, before the field sees it.
class BusyAtPaste final : public QObject
{
public:
    int milliseconds = 0;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (milliseconds > 0 && event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_V && key->modifiers().testFlag(Qt::ControlModifier)) {
                QThread::msleep(std::exchange(milliseconds, 0));
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Named before the first window exists: the X11 plugin takes WM_CLASS from it.
    QCoreApplication::setApplicationName(QStringLiteral("OndrelTarget"));
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Ondrel target"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Fields")));
    auto* line = new QLineEdit(QStringLiteral("Hello world"));
    line->setObjectName(QStringLiteral("line"));
    auto* password = new QLineEdit(QStringLiteral("secret"));
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    auto* view = new QPlainTextEdit(QStringLiteral("Read only"));
    view->setObjectName(QStringLiteral("view"));
    view->setReadOnly(true);
    auto* text = new QTextEdit;
    text->setObjectName(QStringLiteral("text"));
    text->setPlainText(QStringLiteral("First line\nSecond line"));
    // A drop-down to choose from and one that also takes typed text.
    auto* choice = new QComboBox;
    choice->setObjectName(QStringLiteral("choice"));
    choice->addItems({QStringLiteral("One"), QStringLiteral("Two")});
    auto* combo = new QComboBox;
    combo->setObjectName(QStringLiteral("combo"));
    combo->setEditable(true);
    combo->addItems({QStringLiteral("Alpha"), QStringLiteral("Beta")});
    for (QWidget* w :
         {static_cast<QWidget*>(line), static_cast<QWidget*>(password), static_cast<QWidget*>(view),
          static_cast<QWidget*>(text), static_cast<QWidget*>(choice), static_cast<QWidget*>(combo)})
        layout->addWidget(w);

    QObject::connect(line, &QLineEdit::textChanged,
                     [](const QString& s) { report("CHANGED line: [" + escaped(s) + "]"); });
    QObject::connect(password, &QLineEdit::textChanged,
                     [](const QString& s) { report("CHANGED password: [" + escaped(s) + "]"); });
    QObject::connect(text, &QTextEdit::textChanged,
                     [text] { report("CHANGED text: [" + escaped(text->toPlainText()) + "]"); });
    QObject::connect(&app, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        report("FOCUS " + (now ? now->objectName() : QStringLiteral("none")));
    });

    auto field = [&](const QString& name) { return window.findChild<QWidget*>(name); };
    BusyAtPaste busy;
    app.installEventFilter(&busy);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            const QStringList words = command.split(QLatin1Char(' '));
            const QString verb = words.value(0);
            QWidget* w = field(words.value(1));
            auto rest = [&](int from) {
                return words.mid(from)
                    .join(QLatin1Char(' '))
                    .replace(QLatin1String("\\n"), QLatin1String("\n"));
            };
            if (verb == QLatin1String("quit")) {
                app.quit();
            } else if (verb == QLatin1String("focus") && w) {
                window.activateWindow();
                w->setFocus();
            } else if (verb == QLatin1String("text") && w) {
                if (auto* edit = qobject_cast<QLineEdit*>(w))
                    edit->setText(rest(2));
                else if (auto* area = qobject_cast<QTextEdit*>(w))
                    area->setPlainText(rest(2));
            } else if ((verb == QLatin1String("caret") || verb == QLatin1String("select")) && w) {
                const int start = words.value(2).toInt();
                const int length = verb == QLatin1String("select") ? words.value(3).toInt() : 0;
                if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                    edit->setCursorPosition(start);
                    if (length > 0)
                        edit->setSelection(start, length);
                } else if (auto* area = qobject_cast<QTextEdit*>(w)) {
                    QTextCursor cursor = area->textCursor();
                    cursor.setPosition(start);
                    cursor.setPosition(start + length, QTextCursor::KeepAnchor);
                    area->setTextCursor(cursor);
                }
            } else if (verb == QLatin1String("busy")) {
                busy.milliseconds = words.value(1).toInt();
            } else if (verb == QLatin1String("copy")) {
                // Text and a picture, as a user's copy from an image editor might offer.
                QImage image(4, 3, QImage::Format_RGB32);
                image.fill(Qt::darkCyan);
                QByteArray png;
                QBuffer device(&png);
                device.open(QIODevice::WriteOnly);
                image.save(&device, "PNG");
                auto* data = new QMimeData;
                data->setText(rest(1));
                data->setData(QStringLiteral("image/png"), png);
                QGuiApplication::clipboard()->setMimeData(data);
            }
            report("DONE " + verb);
        }
    });

    window.resize(420, 360);
    window.move(40, 60);
    window.show();
    window.activateWindow();
    line->setFocus();
    line->setCursorPosition(5);
    report(QStringLiteral("READY %1").arg(QCoreApplication::applicationPid()));
    return app.exec();
}
