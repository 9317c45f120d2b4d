#pragma once

#include <QElapsedTimer>
#include <QObject>

class QTimer;

// Whether an alert's sound can be heard on this machine: some audio output must take sound in its own
// preferred format. Listing the outputs is not enough: the sound system's configuration names outputs
// (a sound server's, a card's) whether or not the server runs or the card is there, and only opening one
// tells. Looked at when asked (at start and before each sound); while nothing is found, again after a
// minute, so that the mark goes soon after speakers are plugged in or the sound service is back. Each
// look that finds nothing doubles the wait, up to 16 minutes: a workstation without speakers
// does not pay for a look, tens of milliseconds where every named output is tried, every minute for good.
//
// A sound that fails to play counts as not heard until the next sound's look, without the waiting
// looks: an output that is found may still not play (a sound server that went away can stay listed), and
// a sound file that does not play leaves its alerts unheard whatever the outputs are.
class AudioOutputCheck : public QObject
{
    Q_OBJECT

public:
    explicit AudioOutputCheck(QObject *parent = nullptr);

    // Looks for an output now; true when one takes sound.
    bool check();
    // The same before a sound, where a look of the last second stands: a burst of alerts looks once.
    bool checkBeforeSound();
    // A sound did not play.
    void soundFailed();
    bool heard() const { return m_heard; }

    // What the person is told, and the log says, while nothing is heard.
    static QString unheardText();

    static constexpr int firstRecheckMs = 60 * 1000;
    static constexpr int lastRecheckMs = 16 * 60 * 1000;
    static constexpr int freshMs = 1000;

signals:
    void heardChanged(bool heard);

private:
    void setHeard(bool heard, const QString &output, bool lookAgain);
    // The name of an output that takes sound, the default one first; empty when none does.
    static QString findOutput();

    bool m_heard = true;
    bool m_told = false; // whether the log has said either way yet
    QElapsedTimer m_lastLook;
    QTimer *m_recheck; // while nothing is heard
};
