/*
 * Lists up to five alerts in a frameless window, one per row, and hands the chosen one to the
 * owner through oldAlert. The constructor only prepares the widgets; populate then fills the rows
 * and keeps each alert in m_rows under its row's index, where row() and the detail slots find it.
 * Icons are read from disk through the alert groups given at construction.
 */
#include "alerts/history.h"

#include "dialogs/FramelessWindow.h"
#include "ui_history.h"

#include <QDebug>
#include <QMouseEvent>
#include <array>

// The icons are compiled into the GUI library; this window may be the first that needs them.
static void initIconResources()
{
    // The macro declares a function of the global namespace, so this helper must stay outside the
    // unnamed namespace below.
    Q_INIT_RESOURCE(icons);
}

namespace {

using FramelessWindow::arial;

constexpr int rowCount = 5;

struct RowWidgets
{
    QLabel *icon;
    QLabel *type;
    QLabel *client;
    QLabel *time;
    QPushButton *detail;
};

// The order in each inner brace must follow the fields of RowWidgets: four of them are QLabel
// pointers, so a swapped pair would still compile.
std::array<RowWidgets, rowCount> rowWidgets(const Ui::history &ui)
{
    return { { { ui.e1_icon, ui.e1_type, ui.e1_client, ui.e1_time, ui.e1_detail },
        { ui.e2_icon, ui.e2_type, ui.e2_client, ui.e2_time, ui.e2_detail },
        { ui.e3_icon, ui.e3_type, ui.e3_client, ui.e3_time, ui.e3_detail },
        { ui.e4_icon, ui.e4_type, ui.e4_client, ui.e4_time, ui.e4_detail },
        { ui.e5_icon, ui.e5_type, ui.e5_client, ui.e5_time, ui.e5_detail } } };
}

} // namespace

history::history(QWidget *parent, QList<alert_group> groups, QString configDir)
    : QDialog(parent)
    , m_groups(std::move(groups))
    , m_configDir(std::move(configDir))
    , ui(new Ui::history)
{
    initIconResources();
    ui->setupUi(this);
    FramelessWindow::setUp(this);
    // One use: the close button ends it, and its destroyed() tells the owner.
    setAttribute(Qt::WA_DeleteOnClose);

    ui->title->setFont(arial(36, true));
    for (QLabel *heading : { ui->typeHeading, ui->clientHeading, ui->timeHeading })
        heading->setFont(arial(14, true));
    for (const RowWidgets &row : rowWidgets(*ui)) {
        // Names come from the service and from other people: shown as typed, never as markup.
        for (QLabel *label : { row.type, row.client, row.time }) {
            label->setTextFormat(Qt::PlainText);
            label->setFont(arial(14));
        }
    }
    for (QLabel *number : { ui->e1_number, ui->e2_number, ui->e3_number, ui->e4_number, ui->e5_number })
        number->setFont(arial(14, true));
}

history::~history() = default;

QString history::reformatTime(QString time)
{
    return localTimeText(time);
}

QPixmap history::loadIcon(QString groupID) const
{
    const QString wanted = groupID.toUpper();
    for (const alert_group &group : m_groups) {
        // Ids in any letter case name the same group, as in the dispatch.
        if (group.id.toUpper() != wanted)
            continue;
        // Joined without a separator, so one side must bring the slash: "conf/" and "fire.png"
        // give "conf/fire.png".
        const QString path = m_configDir + group.icon;
        const QPixmap image(path);
        if (image.isNull())
            qDebug() << "Unable to load image" << path;
        return image;
    }
    return QPixmap();
}

alert_info history::row(int number) const
{
    // Rows count from 1 here but from 0 in m_rows: row(1) reads m_rows[0], while 0 or 6 yields a
    // blank alert.
    if (number < 1 || number > rowCount)
        return alert_info();
    return m_rows[number - 1];
}

void history::populate(QList<alert_info> alerts)
{
    for (const alert_info &alert : alerts)
        qDebug() << alert.initid;
    const auto rows = rowWidgets(*ui);
    // Stops at whichever ends first: of seven alerts the first five show, and two alerts touch
    // only rows 1 and 2.
    for (int i = 0; i < rowCount && i < alerts.size(); ++i) {
        const alert_info &alert = alerts.at(i);
        const RowWidgets &row = rows.at(i);
        row.type->setText(alert.alertgroupname);
        row.client->setText(alert.clientname);
        row.time->setText(reformatTime(alert.time));
        row.detail->setEnabled(true);
        row.icon->setPixmap(loadIcon(alert.alertgroupid));
        // The whole alert is kept, since oldAlert must also carry what the row doesn't show, such
        // as the message.
        m_rows[i] = alert;
    }
    qDebug() << "End";
}

void history::mousePressEvent(QMouseEvent *event)
{
    // Held relative to the window: pressed at (30, 10) and dragged to screen point (530, 310), the
    // window moves to (500, 300).
    m_pressPosition = event->localPos().toPoint();
}

void history::mouseMoveEvent(QMouseEvent *event)
{
    // Without mouse tracking, moves arrive only while a button is held.
    move(event->screenPos().toPoint() - m_pressPosition);
}

// setupUi connects these slots by name, so renaming the button or the slot alone breaks the link
// without a compile error.
void history::on_e1_detail_clicked()
{
    emit oldAlert(m_rows[0]);
}

void history::on_e2_detail_clicked()
{
    emit oldAlert(m_rows[1]);
}

void history::on_e3_detail_clicked()
{
    emit oldAlert(m_rows[2]);
}

void history::on_e4_detail_clicked()
{
    emit oldAlert(m_rows[3]);
}

void history::on_e5_detail_clicked()
{
    emit oldAlert(m_rows[4]);
}

void history::on_pushButton_clicked()
{
    close();
}
