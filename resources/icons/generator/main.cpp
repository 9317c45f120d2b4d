// Draws every compiled-in icon of Sentrel Client and its busy animation, and writes the
// resource list that names them. How to rerun it: see README.md beside this file.
//
// One look for all of them: a strong red shield with a white beacon as the brand mark;
// action glyphs in the text grey of the windows with one element in the blue of the
// action buttons; strokes of 3/32 of the icon's size with round caps and joins. Every
// image is drawn four times larger and box-filtered down, so its edges are clean.

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QVector>
#include <QtMath>
#include <cstdio>
#include <functional>

namespace {

namespace Colour {
const QColor ink(0x44, 0x44, 0x44); // window text
const QColor accent(0x53, 0x8c, 0xc6); // action buttons
const QColor brand(0xc6, 0x28, 0x28); // shield
const QColor brandLight(0xde, 0x3e, 0x36);
const QColor brandDark(0x8e, 0x1b, 0x1b);
const QColor closeGrey(0x8c, 0x8c, 0x8c);
const QColor warning(0xf4, 0xb0, 0x1e);
const QColor warningDark(0xd9, 0x8e, 0x00);
const QColor white(0xff, 0xff, 0xff);
// What the busy animation's soft edges are blended with: GIF has only on/off transparency,
// and the animation sits on the light grey bar and on the light dialog gradient.
const QColor gifMatte(0xee, 0xee, 0xee);
} // namespace Colour

constexpr int kSupersample = 4;

// Draws in output-pixel coordinates on a canvas kSupersample times larger and scales it down
// with area averaging (premultiplied, so transparent edges do not darken).
QImage render(const QSize &size, const std::function<void(QPainter &)> &draw)
{
    QImage big(size * kSupersample, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    {
        QPainter p(&big);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(kSupersample, kSupersample);
        draw(p);
    }
    return big.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

QPen stroke(const QColor &colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Clears a disc so that a badge drawn on top stands apart from the glyph below it.
void knockOut(QPainter &p, const QPointF &centre, qreal radius)
{
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(centre, radius, radius);
    p.restore();
}

QPointF polar(const QPointF &centre, qreal radius, qreal degrees)
{
    const qreal a = qDegreesToRadians(degrees);
    return centre + QPointF(radius * qCos(a), -radius * qSin(a));
}

// A filled arrow head whose tip is at `tip`, pointing along `degrees` (counter-clockwise from
// 3 o'clock, as QPainter's arcs count).
void arrowHead(QPainter &p, const QPointF &tip, qreal degrees, qreal length, const QColor &colour)
{
    const QPointF back = polar(tip, length, degrees + 180);
    const QPointF side = polar(QPointF(), length * 0.62, degrees + 90);
    QPainterPath head;
    head.moveTo(tip);
    head.lineTo(back + side);
    head.lineTo(back - side);
    head.closeSubpath();
    p.save();
    p.setPen(stroke(colour, length * 0.25));
    p.setBrush(colour);
    p.drawPath(head);
    p.restore();
}

// The brand shield in a 100 × 100 box.
QPainterPath shieldPath()
{
    QPainterPath path;
    path.moveTo(50, 5);
    path.cubicTo(62, 12, 74, 15, 87, 15);
    path.lineTo(87, 47);
    path.cubicTo(87, 72, 70, 87, 50, 96);
    path.cubicTo(30, 87, 13, 72, 13, 47);
    path.lineTo(13, 15);
    path.cubicTo(26, 15, 38, 12, 50, 5);
    path.closeSubpath();
    return path;
}

// The white beacon on the shield, in the shield's 100 × 100 box. `bold` widens it for the
// small tray rendering.
void drawBeacon(QPainter &p, bool bold)
{
    const QPointF lamp(50, 62);
    const qreal radius = bold ? 15 : 13;
    QPainterPath dome;
    dome.moveTo(lamp.x() - radius, lamp.y() + 6);
    dome.lineTo(lamp.x() - radius, lamp.y());
    dome.arcTo(QRectF(lamp.x() - radius, lamp.y() - radius, 2 * radius, 2 * radius), 180, -180);
    dome.lineTo(lamp.x() + radius, lamp.y() + 6);
    dome.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Colour::white);
    p.drawPath(dome);
    const qreal baseHalf = radius + (bold ? 5 : 6);
    p.drawRoundedRect(QRectF(lamp.x() - baseHalf, lamp.y() + 8, 2 * baseHalf, bold ? 9 : 8), 2, 2);
    if (!bold) {
        // The lamp's glint, in the shield's red; lost at tray size.
        p.setPen(stroke(Colour::brand, 3));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(lamp.x() - radius + 5, lamp.y() - radius + 5, 2 * radius - 10, 2 * radius - 10),
            105 * 16, 55 * 16);
    }
    // Rays.
    p.setPen(stroke(Colour::white, bold ? 7 : 5.5));
    // Same gap and length at both weights: the radius already grows with `bold`.
    const qreal inner = radius + 7;
    const qreal outer = radius + 16;
    for (qreal angle : { 90.0, 40.0, 140.0 }) {
        p.drawLine(polar(lamp, inner, angle), polar(lamp, outer, angle));
    }
}

// The brand mark inside `box` (a square). `detailed` adds the inner rim, which only shows
// at larger sizes.
void drawShield(QPainter &p, const QRectF &box, bool detailed)
{
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 100.0, box.height() / 100.0);
    const QPainterPath shield = shieldPath();
    QLinearGradient fill(0, 5, 0, 96);
    fill.setColorAt(0, Colour::brandLight);
    fill.setColorAt(1, Colour::brand);
    p.setPen(stroke(Colour::brandDark, detailed ? 2.5 : 4));
    p.setBrush(fill);
    p.drawPath(shield);
    if (detailed) {
        QTransform inset;
        inset.translate(50, 51);
        inset.scale(0.83, 0.83);
        inset.translate(-50, -51);
        p.setPen(stroke(QColor(255, 255, 255, 215), 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(inset.map(shield));
    }
    drawBeacon(p, !detailed);
    p.restore();
}

// ---- Status, grip and location (the bar) ----------------------------------------------

QImage statusDot(const QColor &light, const QColor &base, const QColor &dark)
{
    return render({ 20, 20 }, [&](QPainter &p) {
        const QPointF centre(10, 10);
        QRadialGradient body(centre, 9, QPointF(7.5, 6.5));
        body.setColorAt(0, light);
        body.setColorAt(0.6, base);
        body.setColorAt(1, dark);
        p.setPen(QPen(dark, 1));
        p.setBrush(body);
        p.drawEllipse(centre, 8.5, 8.5);
        QLinearGradient shine(0, 3, 0, 9.5);
        shine.setColorAt(0, QColor(255, 255, 255, 190));
        shine.setColorAt(1, QColor(255, 255, 255, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(shine);
        p.drawEllipse(QRectF(5, 3, 10, 6.5));
    });
}

// Shown at exactly 10 × 37, so every dot sits on whole pixels.
QImage grip()
{
    return render({ 10, 37 }, [](QPainter &p) {
        QLinearGradient strip(0, 0, 10, 0);
        strip.setColorAt(0, QColor(0x5a, 0x5a, 0x5a));
        strip.setColorAt(1, QColor(0x48, 0x48, 0x48));
        p.setPen(Qt::NoPen);
        p.setBrush(strip);
        p.drawRect(QRectF(0, 0, 10, 37));
        for (int row = 0; row < 7; ++row) {
            const qreal y = 5 + row * 4;
            for (qreal x : { 2.0, 6.0 }) {
                p.fillRect(QRectF(x + 1, y + 1, 2, 2), QColor(0x2c, 0x2c, 0x2c));
                p.fillRect(QRectF(x, y, 2, 2), QColor(0xc8, 0xc8, 0xc8));
            }
        }
    });
}

QImage locationPin()
{
    return render({ 40, 40 }, [](QPainter &p) {
        // A circle of radius 11 at (20, 15) and its two tangents from the tip at (20, 37).
        QPainterPath pin;
        pin.moveTo(20, 37);
        pin.lineTo(20 - 11 * qSin(qDegreesToRadians(60.0)), 15 + 5.5);
        pin.arcTo(QRectF(9, 4, 22, 22), 210, -240);
        pin.closeSubpath();
        QLinearGradient fill(0, 4, 0, 37);
        fill.setColorAt(0, Colour::accent.lighter(112));
        fill.setColorAt(1, Colour::accent.darker(112));
        p.setPen(stroke(Colour::accent.darker(130), 1.5));
        p.setBrush(fill);
        p.drawPath(pin);
        p.setPen(Qt::NoPen);
        p.setBrush(Colour::white);
        p.drawEllipse(QPointF(20, 15), 4.5, 4.5);
    });
}

// No audio output: a white speaker struck through, on a red square. Shown at 10 × 10 beside the status
// dot, where only bold shapes survive: the speaker fills the square, the stroke crosses it corner to corner.
QImage noSound()
{
    return render({ 40, 40 }, [](QPainter &p) {
        QLinearGradient fill(0, 0, 0, 40);
        fill.setColorAt(0, Colour::brandLight);
        fill.setColorAt(1, Colour::brand);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(0, 0, 40, 40), 7, 7);
        QPainterPath speaker;
        speaker.moveTo(5, 13);
        speaker.lineTo(14, 13);
        speaker.lineTo(26, 3);
        speaker.lineTo(26, 37);
        speaker.lineTo(14, 27);
        speaker.lineTo(5, 27);
        speaker.closeSubpath();
        p.setBrush(Colour::white);
        p.drawPath(speaker);
        p.setPen(stroke(Colour::brandDark, 9));
        p.drawLine(QPointF(4, 4), QPointF(36, 36));
        p.setPen(stroke(Colour::white, 5));
        p.drawLine(QPointF(4, 4), QPointF(36, 36));
    });
}

// ---- Busy animation ---------------------------------------------------------------------

constexpr int kSpinnerFrames = 16;
constexpr int kSpinnerDelayCs = 6; // 16 × 60 ms: one turn a second

QImage spinnerFrame(int frame)
{
    return render({ 15, 15 }, [frame](QPainter &p) {
        const QPointF centre(7.5, 7.5);
        const qreal radius = 5.4;
        const qreal width = 2.3;
        p.setPen(QPen(QColor(0xd6, 0xd6, 0xd6), width));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, radius, radius);
        // Clockwise turn: the head leads, its tail fades out counter-clockwise behind it.
        const qreal head = 90.0 - frame * (360.0 / kSpinnerFrames);
        QConicalGradient tail(centre, head);
        QColor faded = Colour::accent;
        tail.setColorAt(0, faded);
        faded.setAlpha(170);
        tail.setColorAt(0.3, faded);
        faded.setAlpha(0);
        tail.setColorAt(0.72, faded);
        tail.setColorAt(1, faded);
        p.setPen(QPen(QBrush(tail), width, Qt::SolidLine, Qt::FlatCap));
        const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        p.drawArc(ring, int(head * 16), int(260 * 16));
        p.setPen(Qt::NoPen);
        p.setBrush(Colour::accent);
        p.drawEllipse(polar(centre, radius, head), width / 2, width / 2);
    });
}

// Indexed frames sharing one palette; index 0 is transparent.
struct IndexedAnimation
{
    QSize size;
    QVector<QRgb> palette;
    QVector<QVector<quint8>> frames;
};

IndexedAnimation quantize(const QVector<QImage> &frames)
{
    // Soft edges are blended with the matte; the faintest become fully transparent.
    auto flatten = [](QRgb pixel, QRgb mask) -> QRgb {
        const int alpha = qAlpha(pixel);
        if (alpha < 48)
            return 0;
        auto mix = [alpha](int c, int m) { return (c * alpha + m * (255 - alpha) + 127) / 255; };
        const QRgb solid = qRgb(mix(qRed(pixel), Colour::gifMatte.red()),
            mix(qGreen(pixel), Colour::gifMatte.green()), mix(qBlue(pixel), Colour::gifMatte.blue()));
        return (solid & mask) | 0xff000000u;
    };
    // Drop low bits until every colour of every frame fits the 255 opaque palette entries.
    for (QRgb mask : { 0xffffffu, 0xfefefeu, 0xfcfcfcu, 0xf8f8f8u, 0xf0f0f0u }) {
        IndexedAnimation out;
        out.size = frames.first().size();
        out.palette.append(0);
        QHash<QRgb, quint8> index;
        bool fits = true;
        for (const QImage &frame : frames) {
            QVector<quint8> pixels;
            pixels.reserve(frame.width() * frame.height());
            for (int y = 0; y < frame.height() && fits; ++y) {
                for (int x = 0; x < frame.width(); ++x) {
                    const QRgb colour = flatten(frame.pixel(x, y), mask);
                    if (colour == 0) {
                        pixels.append(0);
                        continue;
                    }
                    auto it = index.constFind(colour);
                    if (it == index.constEnd()) {
                        if (out.palette.size() == 256) {
                            fits = false;
                            break;
                        }
                        it = index.insert(colour, quint8(out.palette.size()));
                        out.palette.append(colour);
                    }
                    pixels.append(*it);
                }
            }
            if (!fits)
                break;
            out.frames.append(pixels);
        }
        if (fits) {
            out.palette.resize(256);
            return out;
        }
    }
    return {};
}

// ---- GIF89a writer ----------------------------------------------------------------------

class BitPacker
{
public:
    void put(int code, int width)
    {
        m_pending |= quint32(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            m_bytes.append(char(m_pending & 0xff));
            m_pending >>= 8;
            m_count -= 8;
        }
    }
    QByteArray finish()
    {
        if (m_count > 0)
            m_bytes.append(char(m_pending & 0xff));
        m_pending = 0;
        m_count = 0;
        return m_bytes;
    }

private:
    QByteArray m_bytes;
    quint32 m_pending = 0;
    int m_count = 0;
};

// Variable-width LZW with 8-bit symbols, as GIF image data requires.
QByteArray lzwEncode(const QVector<quint8> &pixels)
{
    const int clearCode = 256;
    const int endCode = 257;
    QHash<quint32, int> table;
    int width = 9;
    int nextCode = endCode + 1;
    BitPacker out;
    out.put(clearCode, width);
    int prefix = pixels.first();
    for (int i = 1; i < pixels.size(); ++i) {
        const quint32 key = quint32(prefix) << 8 | pixels.at(i);
        const auto it = table.constFind(key);
        if (it != table.constEnd()) {
            prefix = *it;
            continue;
        }
        out.put(prefix, width);
        table.insert(key, nextCode);
        // The decoder widens its codes one code later than the encoder adds them, which
        // this comparison matches.
        if (nextCode >= (1 << width) && width < 12)
            ++width;
        if (nextCode == 4095) {
            out.put(clearCode, width);
            table.clear();
            width = 9;
            nextCode = endCode + 1;
        } else {
            ++nextCode;
        }
        prefix = pixels.at(i);
    }
    out.put(prefix, width);
    out.put(endCode, width);
    return out.finish();
}

void putWord(QByteArray &out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

QByteArray encodeGif(const IndexedAnimation &animation, int delayCs)
{
    QByteArray gif("GIF89a");
    putWord(gif, animation.size.width());
    putWord(gif, animation.size.height());
    gif.append(char(0xf7)); // global colour table of 256 entries, 8 bits per primary
    gif.append(char(0)); // background: the transparent entry
    gif.append(char(0));
    for (QRgb colour : animation.palette) {
        gif.append(char(qRed(colour)));
        gif.append(char(qGreen(colour)));
        gif.append(char(qBlue(colour)));
    }
    // Loop for ever.
    gif.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
    putWord(gif, 0);
    gif.append(char(0));
    for (const QVector<quint8> &frame : animation.frames) {
        // Each frame is cleared before the next, so transparent pixels do not show the last one.
        gif.append("\x21\xf9\x04", 3);
        gif.append(char((2 << 2) | 1));
        putWord(gif, delayCs);
        gif.append(char(0)); // transparent index
        gif.append(char(0));
        gif.append(char(0x2c));
        putWord(gif, 0);
        putWord(gif, 0);
        putWord(gif, animation.size.width());
        putWord(gif, animation.size.height());
        gif.append(char(0));
        gif.append(char(8)); // LZW minimum code size
        const QByteArray data = lzwEncode(frame);
        for (int at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            gif.append(char(block.size()));
            gif.append(block);
        }
        gif.append(char(0));
    }
    gif.append(char(0x3b));
    return gif;
}

// Reads the written file back with Qt's own decoder and compares every pixel of every frame,
// so a fault in the encoder cannot ship a broken or still animation.
bool gifReadsBack(const QString &path, const IndexedAnimation &animation)
{
    QImageReader reader(path);
    if (!reader.supportsAnimation() || reader.imageCount() != animation.frames.size())
        return false;
    for (const QVector<quint8> &frame : animation.frames) {
        const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
        if (image.size() != animation.size)
            return false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const quint8 index = frame.at(y * image.width() + x);
                const QRgb got = image.pixel(x, y);
                if (index == 0 ? qAlpha(got) != 0 : got != animation.palette.at(index))
                    return false;
            }
        }
    }
    return true;
}

// ---- Menu and button glyphs (32 × 32 unless named otherwise) ---------------------------

constexpr qreal kStroke = 3.0; // at 32 px

QImage settingsGear()
{
    return render({ 32, 32 }, [](QPainter &p) {
        const QPointF centre(16, 16);
        QPainterPath gear;
        gear.addEllipse(centre, 10, 10);
        for (int tooth = 0; tooth < 8; ++tooth) {
            QPainterPath t;
            t.addRoundedRect(QRectF(-3.2, -14.5, 6.4, 8), 1.2, 1.2);
            gear = gear.united(QTransform().translate(16, 16).rotate(tooth * 45).map(t));
        }
        QPainterPath hole;
        hole.addEllipse(centre, 4.6, 4.6);
        p.setPen(Qt::NoPen);
        p.setBrush(Colour::ink);
        p.drawPath(gear.subtracted(hole));
    });
}

void drawPerson(QPainter &p, const QPointF &head, qreal scale, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(head, 5.2 * scale, 5.2 * scale);
    QPainterPath body;
    const qreal half = 9.5 * scale;
    const qreal top = head.y() + 7.5 * scale;
    const qreal bottom = top + 9 * scale;
    body.moveTo(head.x() - half, bottom);
    body.cubicTo(head.x() - half, top + 1 * scale, head.x() - half * 0.6, top, head.x(), top);
    body.cubicTo(head.x() + half * 0.6, top, head.x() + half, top + 1 * scale, head.x() + half, bottom);
    body.closeSubpath();
    p.setPen(stroke(colour, 1.6 * scale));
    p.drawPath(body);
}

QImage changeUser()
{
    return render({ 32, 32 }, [](QPainter &p) {
        drawPerson(p, QPointF(21, 8.5), 0.8, Colour::accent);
        // A gap around the front figure keeps the two apart at menu size.
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(stroke(Qt::black, 3.2));
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(12, 13), 5.2, 5.2);
        QPainterPath shoulders;
        shoulders.moveTo(2.5, 30);
        shoulders.cubicTo(2.5, 21.5, 6.3, 20.5, 12, 20.5);
        shoulders.cubicTo(17.7, 20.5, 21.5, 21.5, 21.5, 30);
        shoulders.closeSubpath();
        p.drawPath(shoulders);
        p.restore();
        drawPerson(p, QPointF(12, 13), 1.0, Colour::ink);
    });
}

QImage history()
{
    return render({ 32, 32 }, [](QPainter &p) {
        const QPointF centre(17, 16);
        const qreal radius = 11;
        p.setPen(stroke(Colour::ink, kStroke));
        p.setBrush(Qt::NoBrush);
        // From 9 o'clock clockwise round to about 8 o'clock; the head at 9 o'clock points down,
        // the way the hands would turn back.
        p.drawArc(
            QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), 168 * 16, -292 * 16);
        arrowHead(p, QPointF(centre.x() - radius, centre.y() + 3.5), -90, 5.2, Colour::ink);
        p.setPen(stroke(Colour::accent, kStroke));
        p.drawLine(centre, centre + QPointF(0, -6.5));
        p.drawLine(centre, centre + QPointF(4.5, 3.5));
    });
}

QImage reload()
{
    return render({ 32, 32 }, [](QPainter &p) {
        const QPointF centre(16, 16);
        const qreal radius = 10.5;
        const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        p.setPen(stroke(Colour::ink, kStroke));
        p.setBrush(Qt::NoBrush);
        // Two clockwise half-turns, each ending in a head.
        p.drawArc(ring, 160 * 16, -125 * 16);
        p.drawArc(ring, -20 * 16, -125 * 16);
        arrowHead(p, polar(centre, radius, 20), -72, 5.6, Colour::ink);
        arrowHead(p, polar(centre, radius, 200), 108, 5.6, Colour::ink);
    });
}

QImage exitPower()
{
    return render({ 32, 32 }, [](QPainter &p) {
        const QPointF centre(16, 17);
        const qreal radius = 10.5;
        p.setPen(stroke(Colour::brand, kStroke + 0.3));
        p.setBrush(Qt::NoBrush);
        p.drawArc(
            QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), 122 * 16, 296 * 16);
        p.drawLine(QPointF(16, 4), QPointF(16, 15.5));
    });
}

// Shown at 20 × 20 on the close buttons.
QImage closeCross()
{
    return render({ 40, 40 }, [](QPainter &p) {
        p.setPen(stroke(Colour::closeGrey, kStroke * 40 / 32));
        p.drawLine(QPointF(11.5, 11.5), QPointF(28.5, 28.5));
        p.drawLine(QPointF(28.5, 11.5), QPointF(11.5, 28.5));
    });
}

void drawSmallGear(QPainter &p, const QPointF &centre, qreal radius, const QColor &colour)
{
    QPainterPath gear;
    gear.addEllipse(centre, radius * 0.72, radius * 0.72);
    for (int tooth = 0; tooth < 6; ++tooth) {
        QPainterPath t;
        t.addRect(QRectF(-radius * 0.26, -radius, radius * 0.52, radius * 0.6));
        gear = gear.united(QTransform().translate(centre.x(), centre.y()).rotate(tooth * 60).map(t));
    }
    QPainterPath hole;
    hole.addEllipse(centre, radius * 0.3, radius * 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(gear.subtracted(hole));
}

QImage connectionSettings()
{
    return render({ 32, 32 }, [](QPainter &p) {
        const QPointF centre(14, 14);
        const qreal radius = 11;
        p.setPen(stroke(Colour::ink, 2.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, radius, radius);
        p.drawEllipse(centre, 4.6, radius);
        p.drawLine(centre - QPointF(radius, 0), centre + QPointF(radius, 0));
        knockOut(p, QPointF(24, 24), 9);
        drawSmallGear(p, QPointF(24, 24), 7.5, Colour::accent);
    });
}

QImage forward()
{
    return render({ 32, 32 }, [](QPainter &p) {
        p.setPen(stroke(Colour::ink, 2.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(16, 16), 12.5, 12.5);
        p.setPen(stroke(Colour::accent, kStroke + 0.5));
        QPainterPath chevron;
        chevron.moveTo(13.5, 9.5);
        chevron.lineTo(20, 16);
        chevron.lineTo(13.5, 22.5);
        p.drawPath(chevron);
    });
}

// ---- Brand and alert images -------------------------------------------------------------

QImage trayIcon()
{
    return render({ 64, 64 }, [](QPainter &p) { drawShield(p, QRectF(0, 0, 64, 64), false); });
}

QImage applicationIcon()
{
    return render({ 256, 256 }, [](QPainter &p) { drawShield(p, QRectF(4, 4, 248, 248), true); });
}

// Shown stretched into 101 × 31, so drawn at four times that.
QImage logo()
{
    return render({ 404, 124 }, [](QPainter &p) {
        drawShield(p, QRectF(2, 2, 120, 120), true);
        QFont font(QStringLiteral("Liberation Sans"));
        font.setBold(true);
        font.setPixelSize(100);
        font.setLetterSpacing(QFont::PercentageSpacing, 104);
        const QString word = QStringLiteral("SENTREL");
        QPainterPath text;
        text.addText(0, 0, font, word);
        const QRectF bounds = text.boundingRect();
        const QRectF space(134, 30, 404 - 134 - 6, 64);
        const qreal scale = qMin(space.width() / bounds.width(), space.height() / bounds.height());
        QTransform place;
        place.translate(space.left(), space.center().y() - bounds.height() * scale / 2);
        place.scale(scale, scale);
        place.translate(-bounds.left(), -bounds.top());
        p.setPen(Qt::NoPen);
        p.setBrush(Colour::ink);
        p.drawPath(place.map(text));
        // The mark's red, as an underline that ties the word to the shield.
        p.setBrush(Colour::brand);
        p.drawRoundedRect(
            QRectF(space.left() + 2, space.bottom() + 8, bounds.width() * scale - 4, 7), 3.5, 3.5);
    });
}

// Connection trouble: a broken link, white on a red disc. Shown at 48 × 48.
QImage trouble()
{
    return render({ 96, 96 }, [](QPainter &p) {
        const QPointF centre(48, 48);
        QRadialGradient disc(centre, 44, QPointF(38, 30));
        disc.setColorAt(0, Colour::brandLight);
        disc.setColorAt(1, Colour::brand);
        p.setPen(stroke(Colour::brandDark, 2.5));
        p.setBrush(disc);
        p.drawEllipse(centre, 44, 44);
        // Along the link's axis: two links pulled apart, sparks across the gap.
        p.translate(centre);
        p.rotate(-45);
        p.setPen(stroke(Colour::white, 7.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(-35, -9, 25, 18), 9, 9);
        p.drawRoundedRect(QRectF(10, -9, 25, 18), 9, 9);
        p.setPen(stroke(Colour::white, 4.5));
        for (qreal angle : { 90.0, 50.0, 130.0, 270.0, 230.0, 310.0 })
            p.drawLine(polar(QPointF(), 8, angle), polar(QPointF(), 16, angle));
    });
}

// The alert buttons' default image, shown at 32 × 32 (group icons are 64 × 64).
QImage warningTriangle()
{
    return render({ 64, 64 }, [](QPainter &p) {
        QPainterPath triangle;
        triangle.moveTo(32, 6);
        triangle.lineTo(59.5, 54);
        triangle.lineTo(4.5, 54);
        triangle.closeSubpath();
        QLinearGradient fill(0, 6, 0, 54);
        fill.setColorAt(0, Colour::warning.lighter(108));
        fill.setColorAt(1, Colour::warning);
        p.setPen(stroke(Colour::warningDark, 7));
        p.setBrush(fill);
        p.drawPath(triangle);
        // The same fill over a narrower round-joined stroke rounds the corners and leaves a
        // thin darker rim.
        p.setPen(QPen(QBrush(fill), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(triangle);
        p.setPen(stroke(Colour::ink, 6.5));
        p.drawLine(QPointF(32, 21.5), QPointF(32, 35.5));
        p.setPen(Qt::NoPen);
        p.setBrush(Colour::ink);
        p.drawEllipse(QPointF(32, 44.5), 3.8, 3.8);
    });
}

// ---- Output -----------------------------------------------------------------------------

struct Icon
{
    QString name;
    QImage image;
    QSize shown; // the size the windows show it at, for the contact sheet
};

bool writeQrc(const QString &path, const QStringList &names)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/icons\">\n";
    for (const QString &name : names)
        out << "    <file alias=\"" << name << "\">icons/" << name << "</file>\n";
    out << "  </qresource>\n</RCC>\n";
    return out.status() == QTextStream::Ok;
}

void drawChecker(QPainter &p, const QRect &area)
{
    p.save();
    p.setClipRect(area);
    for (int y = area.top(); y < area.bottom(); y += 8)
        for (int x = area.left(); x < area.right(); x += 8)
            p.fillRect(QRect(x, y, 8, 8),
                ((x - area.left()) / 8 + (y - area.top()) / 8) % 2 ? QColor(0xcc, 0xcc, 0xcc)
                                                                   : QColor(0xf4, 0xf4, 0xf4));
    p.restore();
}

// One row per image: the file on a checker (enlarged when small), then as the windows show it
// on the bar's light grey, on the dialogs' gradient and on a dark panel, then that enlarged.
QImage contactSheet(const QVector<Icon> &icons, const QVector<QImage> &spinner)
{
    auto fileZoom
        = [](const QImage &image) { return qBound(1, 128 / qMax(image.width(), image.height()), 4); };
    auto shownZoom
        = [](const QSize &shown) { return qBound(1, 160 / qMax(shown.width(), shown.height()), 8); };
    const int rowGap = 14;
    int height = 10;
    int width = 0;
    for (const Icon &icon : icons) {
        const int f = fileZoom(icon.image);
        const int z = shownZoom(icon.shown);
        height += qMax(icon.image.height() * f, icon.shown.height() * z) + rowGap;
        width = qMax(width,
            170 + icon.image.width() * f + 20 + 3 * (icon.shown.width() + 24) + icon.shown.width() * z + 10);
    }
    const int spinnerZoom = 6;
    height += 15 * spinnerZoom + 10;
    width = qMax(width, 170 + spinner.size() * (15 * spinnerZoom + 6));
    QImage sheet(width, height, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    p.setFont(font);
    int y = 10;
    for (const Icon &icon : icons) {
        const int f = fileZoom(icon.image);
        const int z = shownZoom(icon.shown);
        p.setPen(Colour::ink);
        p.drawText(QRect(10, y, 150, 16), Qt::AlignLeft, icon.name);
        p.drawText(QRect(10, y + 16, 150, 16), Qt::AlignLeft,
            QStringLiteral("%1 x %2, shown %3 x %4")
                .arg(icon.image.width())
                .arg(icon.image.height())
                .arg(icon.shown.width())
                .arg(icon.shown.height()));
        const QRect full(170, y, icon.image.width() * f, icon.image.height() * f);
        drawChecker(p, full);
        p.drawImage(full, icon.image);
        const QImage small = icon.image.scaled(icon.shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        int x = full.right() + 20;
        QLinearGradient dialog(0, y, 0, y + 2 * (icon.shown.height() + 16));
        dialog.setColorAt(0, Qt::white);
        dialog.setColorAt(1, QColor(0xdd, 0xdd, 0xdd));
        const QBrush backs[] = { QColor(0xf0, 0xf0, 0xf0), dialog, QColor(0x30, 0x30, 0x30) };
        for (const QBrush &back : backs) {
            p.fillRect(QRect(x, y, icon.shown.width() + 16, icon.shown.height() + 16), back);
            p.drawImage(x + 8, y + 8, small);
            x += icon.shown.width() + 24;
        }
        const QRect zoom(x, y, icon.shown.width() * z, icon.shown.height() * z);
        p.fillRect(zoom, QColor(0xf0, 0xf0, 0xf0));
        p.drawImage(zoom, small);
        y += qMax(full.height(), zoom.height()) + rowGap;
    }
    p.setPen(Colour::ink);
    p.drawText(QRect(10, y, 150, 16), Qt::AlignLeft, QStringLiteral("loading.gif frames"));
    for (int i = 0; i < spinner.size(); ++i) {
        const QRect cell(170 + i * (15 * spinnerZoom + 6), y, 15 * spinnerZoom, 15 * spinnerZoom);
        p.fillRect(cell, QColor(0xf0, 0xf0, 0xf0));
        p.drawImage(cell, spinner.at(i));
    }
    p.end();
    return sheet;
}

} // namespace

int main(int argc, char *argv[])
{
    // Fonts need a platform; the offscreen one needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2 && !(args.size() == 4 && args.at(2) == QStringLiteral("--sheet"))) {
        std::fprintf(stderr, "usage: sentrel-icongen ICON_DIR [--sheet SHEET.png]\n");
        return 2;
    }
    const QDir dir(args.at(1));
    if (!dir.exists()) {
        std::fprintf(stderr, "no such folder: %s\n", qPrintable(dir.path()));
        return 1;
    }

    const QVector<Icon> icons = {
        { QStringLiteral("redDot.png"),
            statusDot(QColor(0xff, 0x8a, 0x80), QColor(0xd3, 0x2f, 0x2f), QColor(0x8e, 0x1b, 0x1b)),
            { 10, 10 } },
        { QStringLiteral("greenDot.png"),
            statusDot(QColor(0x9c, 0xe8, 0xa4), QColor(0x2e, 0x9e, 0x44), QColor(0x1a, 0x64, 0x2a)),
            { 10, 10 } },
        { QStringLiteral("grip.png"), grip(), { 10, 37 } },
        { QStringLiteral("location.png"), locationPin(), { 20, 20 } },
        { QStringLiteral("noSound.png"), noSound(), { 10, 10 } },
        { QStringLiteral("menuicon_pc.png"), trayIcon(), { 22, 22 } },
        { QStringLiteral("cm_settings.png"), settingsGear(), { 16, 16 } },
        { QStringLiteral("cm_changeuser.png"), changeUser(), { 16, 16 } },
        { QStringLiteral("cm_history.png"), history(), { 16, 16 } },
        { QStringLiteral("cm_reload.png"), reload(), { 16, 16 } },
        { QStringLiteral("cm_exit.png"), exitPower(), { 16, 16 } },
        { QStringLiteral("cm_x_gray.png"), closeCross(), { 20, 20 } },
        { QStringLiteral("cm_conn_settings.png"), connectionSettings(), { 16, 16 } },
        { QStringLiteral("cm_forward.png"), forward(), { 16, 16 } },
        { QStringLiteral("icon.png"), applicationIcon(), { 31, 31 } },
        { QStringLiteral("logo.png"), logo(), { 101, 31 } },
        { QStringLiteral("trouble.png"), trouble(), { 48, 48 } },
        { QStringLiteral("ab_triangle.png"), warningTriangle(), { 32, 32 } },
    };

    QStringList names;
    for (const Icon &icon : icons) {
        if (!icon.image.save(dir.filePath(icon.name), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(icon.name));
            return 1;
        }
        names << icon.name;
    }

    QVector<QImage> spinner;
    for (int frame = 0; frame < kSpinnerFrames; ++frame)
        spinner << spinnerFrame(frame);
    const IndexedAnimation animation = quantize(spinner);
    const QString gifPath = dir.filePath(QStringLiteral("loading.gif"));
    QFile gif(gifPath);
    if (animation.frames.isEmpty() || !gif.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || gif.write(encodeGif(animation, kSpinnerDelayCs)) < 0 || !gif.flush()) {
        std::fprintf(stderr, "cannot write loading.gif\n");
        return 1;
    }
    gif.close();
    if (!gifReadsBack(gifPath, animation)) {
        std::fprintf(stderr, "loading.gif does not read back as written\n");
        return 1;
    }
    names << QStringLiteral("loading.gif");
    names.sort();

    if (!writeQrc(dir.absoluteFilePath(QStringLiteral("../icons.qrc")), names)) {
        std::fprintf(stderr, "cannot write icons.qrc\n");
        return 1;
    }

    if (args.size() == 4) {
        QVector<QImage> shownFrames;
        QImageReader reader(gifPath);
        for (int i = 0; i < reader.imageCount(); ++i)
            shownFrames << reader.read();
        if (!contactSheet(icons, shownFrames).save(args.at(3), "PNG")) {
            std::fprintf(stderr, "cannot write the contact sheet\n");
            return 1;
        }
    }
    return 0;
}
