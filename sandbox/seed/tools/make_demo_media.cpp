// Draws the demo seed's button images and synthesises its alert sounds. Run by hand when they
// change; the results are committed beside the seed:
//   sentrel-demo-media <seed folder>
#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cstdio>
#include <functional>

namespace {

// Canvas and symbols use absolute pixel positions on a 64 by 64 grid, so changing this value crops
// or pads the pictures and doesn't scale them.
constexpr int iconSize = 64;
constexpr int sampleRate = 22050;

// Starts an icon: a rounded plate in the given colour, inset by 2 pixels, with everything outside
// it left transparent. QImage doesn't clear the memory it allocates, so the fill has to come
// before painting.
QImage canvas(const QColor &background)
{
    QImage image(iconSize, iconSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    return image;
}

// Runs a symbol's drawing code with a painter preset to white fill and no outline. The painter
// ends when this returns, so the caller holds a finished image.
void draw(QImage &image, const std::function<void(QPainter &)> &symbol)
{
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    symbol(painter);
}

QImage lockdown()
{
    QImage image = canvas(QColor(0xc6, 0x28, 0x28));
    draw(image, [](QPainter &p) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at 0 and spanning 180 * 16 therefore gives the upper half of the ellipse, from
        // (43, 24) over the top to (21, 24).
        p.drawArc(QRectF(21, 12, 22, 24), 0, 180 * 16);
        // The two legs carry on from the arc's ends and stop at y 30, inside the body that begins
        // at y 29, so no gap shows between them.
        p.drawLine(QPointF(21, 24), QPointF(21, 30));
        p.drawLine(QPointF(43, 24), QPointF(43, 30));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(15, 29, 34, 24), 4, 4);
        // The keyhole is painted in the plate's own colour to look cut out; change it together
        // with the colour passed to canvas().
        p.setBrush(QColor(0xc6, 0x28, 0x28));
        p.drawEllipse(QPointF(32, 39), 4, 4);
        p.drawRect(QRectF(30.5, 40, 3, 8));
    });
    return image;
}

QImage medical()
{
    QImage image = canvas(QColor(0x2e, 0x7d, 0x32));
    draw(image, [](QPainter &p) {
        // Two bars of 40 by 14 pixels, both centred on (32, 32), overlap into a cross.
        p.drawRoundedRect(QRectF(25, 12, 14, 40), 2, 2);
        p.drawRoundedRect(QRectF(12, 25, 40, 14), 2, 2);
    });
    return image;
}

QImage fire()
{
    QImage image = canvas(QColor(0xef, 0x6c, 0x00));
    draw(image, [](QPainter &p) {
        QPainterPath flame;
        // Each cubicTo takes two control points and then the end point. The outline ends where it
        // began, at (32, 8).
        flame.moveTo(32, 8);
        flame.cubicTo(44, 22, 52, 32, 48, 44);
        flame.cubicTo(45, 53, 38, 56, 32, 56);
        flame.cubicTo(26, 56, 19, 53, 16, 44);
        flame.cubicTo(13, 34, 22, 28, 24, 18);
        flame.cubicTo(28, 26, 30, 28, 33, 30);
        flame.cubicTo(35, 22, 34, 14, 32, 8);
        p.drawPath(flame);
        // The core goes on after the flame, since later shapes cover earlier ones.
        p.setBrush(QColor(0xff, 0xc1, 0x07));
        QPainterPath core;
        core.moveTo(32, 34);
        core.cubicTo(38, 40, 40, 46, 37, 50);
        core.cubicTo(35, 53, 29, 53, 27, 50);
        core.cubicTo(24, 46, 28, 40, 32, 34);
        p.drawPath(core);
    });
    return image;
}

QImage silent()
{
    QImage image = canvas(QColor(0x37, 0x47, 0x4f));
    draw(image, [](QPainter &p) {
        QPainterPath bell;
        bell.moveTo(32, 12);
        bell.cubicTo(22, 12, 19, 20, 19, 30);
        bell.lineTo(19, 40);
        bell.lineTo(14, 46);
        bell.lineTo(50, 46);
        bell.lineTo(45, 40);
        bell.lineTo(45, 30);
        bell.cubicTo(45, 20, 42, 12, 32, 12);
        p.drawPath(bell);
        // The clapper reaches from y 45 to 55, so only the part below the bell's rim at y 46
        // stands out.
        p.drawEllipse(QPointF(32, 50), 5, 5);
        // The wide stroke in the plate's colour must come first: the white one on top is 4 of its
        // 9 pixels wide, which leaves a gap of 2.5 pixels on either side, separating the slash
        // from the white bell.
        p.setPen(QPen(QColor(0x37, 0x47, 0x4f), 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(14, 14), QPointF(50, 50));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(14, 14), QPointF(50, 50));
    });
    return image;
}

QImage weather()
{
    QImage image = canvas(QColor(0xf9, 0xa8, 0x25));
    draw(image, [](QPainter &p) {
        QPainterPath triangle;
        triangle.moveTo(32, 10);
        triangle.lineTo(56, 52);
        triangle.lineTo(8, 52);
        triangle.closeSubpath();
        // The outline adds 2 pixels around the triangle, and its round joins soften the corners.
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(triangle);
        // Without this the dark exclamation mark would get the white outline as well.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x3e, 0x27, 0x23));
        p.drawRoundedRect(QRectF(29, 22, 6, 18), 3, 3);
        p.drawEllipse(QPointF(32, 46), 3.5, 3.5);
    });
    return image;
}

// 16-bit mono PCM; each note: frequency (0: pause) and length in milliseconds.
QByteArray wave(const QVector<QPair<double, int>> &notes, bool sweep = false)
{
    QVector<qint16> samples;
    for (const auto &note : notes) {
        // Integer division drops a partial sample: 250 ms gives 22050 * 250 / 1000 = 5512 samples.
        const int count = sampleRate * note.second / 1000;
        for (int i = 0; i < count; ++i) {
            const double t = double(i) / sampleRate;
            // Short fades keep the notes from clicking.
            const double fade = qMin(1.0, qMin(i, count - i) / (0.005 * sampleRate));
            // With sweep, the factor grows from 1 to 1.5, but it multiplies the elapsed time too,
            // so the pitch heard climbs by twice as much: a 600 Hz note ends near 1200 Hz.
            double frequency = note.first;
            if (sweep)
                frequency = note.first * (1.0 + 0.5 * i / count);
            // The factor 0.6 caps the peak at about 19660, well inside the 16-bit range.
            const double value = note.first > 0 ? qSin(2 * M_PI * frequency * t) * 0.6 * fade : 0.0;
            samples << qint16(value * 32767);
        }
    }
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    // WAV numbers are little-endian, while QDataStream writes big-endian by default.
    stream.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataSize = quint32(samples.size() * 2);
    // Tags go out raw because the stream operator would put a length before the text and a zero
    // byte after it.
    stream.writeRawData("RIFF", 4);
    // The 36 counts the header bytes after this field: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's tag and size. For 22048 samples the field holds 36 + 44096 = 44132.
    stream << quint32(36 + dataSize);
    stream.writeRawData("WAVEfmt ", 8);
    // Format chunk, in fixed order: its length, PCM, one channel, sample rate, bytes per second,
    // bytes per sample frame, bits per sample.
    stream << quint32(16) << quint16(1) << quint16(1) << quint32(sampleRate) << quint32(sampleRate * 2)
           << quint16(2) << quint16(16);
    stream.writeRawData("data", 4);
    stream << dataSize;
    for (const qint16 sample : samples)
        stream << sample;
    return out;
}

// Replaces an existing file; false if it can't be opened or takes fewer bytes than given.
bool save(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: sentrel-demo-media <seed folder>\n");
        return 2;
    }
    const QDir seed(QString::fromLocal8Bit(argv[1]));
    // Also creates the seed folder itself if needed. The result isn't checked here, as a missing
    // folder makes the saves below fail.
    seed.mkpath(QStringLiteral("icons64x64"));
    seed.mkpath(QStringLiteral("clientaudio"));

    const QPair<const char *, QImage> icons[]
        = { { "lockdown.png", lockdown() }, { "medical.png", medical() }, { "fire.png", fire() },
              { "silent.png", silent() }, { "weather.png", weather() } };
    bool ok = true;
    // The save stands before "&& ok" so that one failure doesn't stop the remaining files from
    // being written; the exit code is then 1.
    for (const auto &icon : icons)
        ok = icon.second.save(seed.filePath(QStringLiteral("icons64x64/") + QLatin1String(icon.first)), "PNG")
            && ok;

    const QString audio = QStringLiteral("clientaudio/");
    ok = save(seed.filePath(audio + QStringLiteral("lockdown.wav")),
             wave({ { 660, 250 }, { 880, 250 }, { 660, 250 }, { 880, 250 } }))
        && ok;
    // The zero-frequency notes are 80 ms of silence between the beeps.
    ok = save(seed.filePath(audio + QStringLiteral("medical.wav")),
             wave({ { 988, 150 }, { 0, 80 }, { 988, 150 }, { 0, 80 }, { 988, 150 } }))
        && ok;
    ok = save(seed.filePath(audio + QStringLiteral("fire.wav")), wave({ { 600, 400 }, { 600, 400 } }, true))
        && ok;
    ok = save(seed.filePath(audio + QStringLiteral("weather.wav")),
             wave({ { 784, 300 }, { 659, 300 }, { 523, 450 } }))
        && ok;
    return ok ? 0 : 1;
}
