#include "alerts/AudioOutputCheck.h"

#include <QAudioDeviceInfo>
#include <QDebug>
#include <QTimer>

namespace {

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
    m_recheck->setInterval(recheckMs);
    connect(m_recheck, &QTimer::timeout, this, &AudioOutputCheck::check);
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
    if (heard || !lookAgain)
        m_recheck->stop();
    else if (!m_recheck->isActive())
        m_recheck->start();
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
