/*
 * Decides whether an alert's sound can be heard by asking Qt's audio devices, and signals when the
 * answer changes. A look by check(), or a failure reported through soundFailed(), ends in
 * setHeard(), the one place that changes m_heard, starts or stops the recheck timer and emits
 * heardChanged().
 */
#include "alerts/AudioOutputCheck.h"

#include <QAudioDeviceInfo>
#include <QDebug>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <QLibrary>
#endif

namespace {

#ifdef Q_OS_LINUX
void sayNothingOfAlsa(const char *, int, const char *, int, const char *, ...) { }
void sayNothing(const char *) { }

// Opening an output that is named but absent (a card, a sound server, JACK) makes the sound libraries
// write their failures to the terminal: dozens of lines for each look where nothing plays. The look's
// verdict is all the client needs, and it logs that.
void quietSoundLibraries()
{
    using AlsaHandler = void (*)(const char *, int, const char *, int, const char *, ...);
    // Both libraries are looked up at run time, so the client starts without them: resolve() then
    // returns null and the handler is not set. QLibrary's destructor does not unload, so the
    // handlers stay in force after this function returns.
    QLibrary alsa(QStringLiteral("asound"), 2);
    if (auto setHandler = reinterpret_cast<int (*)(AlsaHandler)>(alsa.resolve("snd_lib_error_set_handler")))
        setHandler(sayNothingOfAlsa);
    QLibrary jack(QStringLiteral("jack"), 0);
    for (const char *setter : { "jack_set_error_function", "jack_set_info_function" }) {
        if (auto set = reinterpret_cast<void (*)(void (*)(const char *))>(jack.resolve(setter)))
            set(sayNothing);
    }
}
#else
void quietSoundLibraries() { }
#endif

bool takesSound(const QAudioDeviceInfo &output)
{
    return !output.isNull() && !output.deviceName().isEmpty()
        && output.isFormatSupported(output.preferredFormat());
}

} // namespace

AudioOutputCheck::AudioOutputCheck(QObject *parent)
    : QObject(parent)
    , m_recheck(new QTimer(this))
{
    // Has to come before the first look, as the handlers silence only what is written after they
    // are set.
    quietSoundLibraries();
    // A failed check() leaves the running timer's interval alone, so the doubling here holds: 1,
    // 2, 4, 8, then 16 minutes, where qMin() keeps it. A successful one has already stopped the
    // timer.
    connect(m_recheck, &QTimer::timeout, this, [this] {
        if (!check())
            m_recheck->setInterval(qMin(m_recheck->interval() * 2, lastRecheckMs));
    });
}

QString AudioOutputCheck::unheardText()
{
    return QStringLiteral("No audio output: alerts will not be heard");
}

QString AudioOutputCheck::findOutput()
{
    const QAudioDeviceInfo preferred = QAudioDeviceInfo::defaultOutputDevice();
    if (takesSound(preferred))
        return preferred.deviceName();
    const QList<QAudioDeviceInfo> outputs = QAudioDeviceInfo::availableDevices(QAudio::AudioOutput);
    for (const QAudioDeviceInfo &output : outputs) {
        if (takesSound(output))
            return output.deviceName();
    }
    return QString();
}

bool AudioOutputCheck::check()
{
    const QString output = findOutput();
    m_lastLook.start();
    setHeard(!output.isEmpty(), output, true);
    return m_heard;
}

bool AudioOutputCheck::checkBeforeSound()
{
    // The timer is invalid until the first check(), which forces a look. soundFailed() does not
    // restart it, so a failure half a second after a look stands for the remaining half second.
    if (m_lastLook.isValid() && m_lastLook.elapsed() < freshMs)
        return m_heard;
    return check();
}

void AudioOutputCheck::soundFailed()
{
    setHeard(false, QString(), false);
}

void AudioOutputCheck::setHeard(bool heard, const QString &output, bool lookAgain)
{
    if (heard || !lookAgain) {
        // A timer already running is not restarted below, so a failed look before a sound does not
        // bring a 16 minute wait back to one.
        m_recheck->stop();
    } else if (!m_recheck->isActive()) {
        m_recheck->setInterval(firstRecheckMs);
        m_recheck->start();
    }
    // m_heard starts out true, so without m_told a first look that finds an output would be
    // neither logged nor signalled.
    if (m_told && heard == m_heard)
        return;
    m_told = true;
    m_heard = heard;
    if (heard)
        qDebug().noquote() << "Audio output:" << output;
    else
        qDebug().noquote() << unheardText();
    emit heardChanged(heard);
}
