// Stands in for the person at the screen of a client that runs as a program of its own. Loaded into
// it as a Qt generic plugin (QT_PLUGIN_PATH naming the folder above "generic/", and
// QT_QPA_GENERIC_PLUGINS=sentrel-person), it presses the buttons named in SENTREL_PERSON_CLICKS
// (object names, comma-separated) in that order, each once, as soon as it is shown and enabled.
#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QGenericPlugin>
#include <QTimer>
#include <QWidget>

class Person : public QObject
{
public:
    Person()
        : m_pending(QString::fromLocal8Bit(qgetenv("SENTREL_PERSON_CLICKS"))
                        .split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        qDebug().noquote() << "Person will press" << m_pending.join(QLatin1Char(','));
        connect(&m_timer, &QTimer::timeout, this, &Person::look);
        m_timer.start(100);
    }

private:
    void look()
    {
        if (m_pending.isEmpty())
            return;
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            auto *button
                = window->isVisible() ? window->findChild<QAbstractButton *>(m_pending.first()) : nullptr;
            if (button && button->isVisible() && button->isEnabled()) {
                qDebug().noquote() << "Person clicks" << m_pending.takeFirst();
                button->click();
                return;
            }
        }
    }

    QStringList m_pending;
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
