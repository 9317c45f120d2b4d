// Stands in for the person at the screen of a client that runs as a program of its own. Loaded into
// it as a Qt generic plugin (QT_PLUGIN_PATH naming the folder above "generic/", and
// QT_QPA_GENERIC_PLUGINS=sentrel-person), it presses the buttons named in SENTREL_PERSON_CLICKS
// (object names, comma-separated), each once, as soon as it is shown and enabled; before that it types
// into the line edits named in SENTREL_PERSON_TYPES ("name=text;name=text") what is given, once each.
// It reads aloud (to the log: "Person reads NAME: TEXT") every new text of the labels named in
// SENTREL_PERSON_READS whenever they are on screen. The client's processes started later (by the
// updater) inherit the same person.
#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QTimer>
#include <QWidget>

class Person : public QObject
{
public:
    Person()
        : m_pending(QString::fromLocal8Bit(qgetenv("SENTREL_PERSON_CLICKS"))
                        .split(QLatin1Char(','), Qt::SkipEmptyParts))
        , m_types(QString::fromLocal8Bit(qgetenv("SENTREL_PERSON_TYPES"))
                      .split(QLatin1Char(';'), Qt::SkipEmptyParts))
        , m_reads(QString::fromLocal8Bit(qgetenv("SENTREL_PERSON_READS"))
                      .split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        qDebug().noquote() << "Person will press" << m_pending.join(QLatin1Char(','));
        connect(&m_timer, &QTimer::timeout, this, &Person::look);
        m_timer.start(100);
    }

private:
    void look()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        // What is on screen is read before anything is pressed.
        for (QWidget *window : windows) {
            for (const QString &name : qAsConst(m_reads)) {
                auto *label = window->isVisible() ? window->findChild<QLabel *>(name) : nullptr;
                if (!label || !label->isVisible() || label->text().isEmpty())
                    continue;
                const QString seen = name + QStringLiteral(": ") + label->text();
                if (!m_read.contains(seen)) {
                    m_read.insert(seen);
                    qDebug().noquote() << "Person reads" << seen;
                }
            }
        }
        for (QWidget *window : windows) {
            for (int i = 0; i < m_types.size(); ++i) {
                const QString name = m_types.at(i).section(QLatin1Char('='), 0, 0);
                auto *edit = window->isVisible() ? window->findChild<QLineEdit *>(name) : nullptr;
                if (edit && edit->isVisible() && edit->isEnabled()) {
                    qDebug().noquote() << "Person types into" << name;
                    edit->setText(m_types.takeAt(i--).section(QLatin1Char('='), 1));
                }
            }
        }
        for (QWidget *window : windows) {
            for (int i = 0; window->isVisible() && i < m_pending.size(); ++i) {
                auto *button = window->findChild<QAbstractButton *>(m_pending.at(i));
                if (button && button->isVisible() && button->isEnabled()) {
                    qDebug().noquote() << "Person clicks" << m_pending.takeAt(i);
                    button->click();
                    return;
                }
            }
        }
    }

    QStringList m_pending;
    QStringList m_types;
    QStringList m_reads;
    QSet<QString> m_read;
    QTimer m_timer;
};

class PersonPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "person.json")

public:
    QObject *create(const QString &, const QString &) override { return new Person; }
};

#include "PersonPlugin.moc"
