#pragma once

#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QScopedPointer>

namespace Ui {
class history;
}

// "Active Alerts": up to five alerts, each with its group's image and name, sender and time, and a
// button that opens it again as an old alert. The close button tears the window down (it is
// deleted; its destroyed() tells the owner).
class history : public QDialog
{
    Q_OBJECT

public:
    // The groups and the folder give each row its image.
    history(QWidget *parent, QList<alert_group> groups, QString configDir);
    ~history() override;

    // ISO 8601 date-time to local "MM/dd/yy hh:mm AP"; empty when it does not parse.
    static QString reformatTime(QString time);
    // The image of the group with this id (upper-cased); empty when there is no such group.
    QPixmap loadIcon(QString groupID) const;
    // The alert last put into row 1 to 5.
    alert_info row(int number) const;

public slots:
    void populate(QList<alert_info> alerts);

signals:
    void oldAlert(alert_info oldalert);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void on_e1_detail_clicked();
    void on_e2_detail_clicked();
    void on_e3_detail_clicked();
    void on_e4_detail_clicked();
    void on_e5_detail_clicked();
    void on_pushButton_clicked();

private:
    QList<alert_group> m_groups;
    QString m_configDir;
    alert_info m_rows[5];
    QPoint m_pressPosition;
    QScopedPointer<Ui::history> ui;
};
