/*
 * Turns the soak's samples and events into one tall PNG. draw builds a table of panels whose
 * series each carry a function that picks one figure from a sample, derives the image height from
 * that table, and hands the panels one by one to drawPanel. The same time range goes to each, so a
 * moment has the same x in all of them. drawPanel fixes the value scale first, because grid, event
 * lines and curves are all placed through it. eventColour serves both the event lines and the key
 * at the foot, which keeps them matching.
 */
#include "SoakChart.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

// Pixels. The plots are 1400 - 90 - 30 = 1280 wide; the left margin holds the value labels, and
// each gap holds one panel's time labels plus the next panel's title and legend.
constexpr int width = 1400;
constexpr int panelHeight = 210;
constexpr int left = 90;
constexpr int right = 30;
constexpr int top = 70;
constexpr int gap = 40;
constexpr int bottom = 80;

struct Series
{
    QString name;
    QColor colour;
    std::function<double(const SoakSample &)> value;
};

struct Panel
{
    QString title;
    QString unit;
    QVector<Series> series;
    // Starts the scale at 0, so a small change in a large figure looks small; otherwise the scale
    // is fitted around the lowest value.
    bool fromZero = false;
    int decimals = 0; // of the first and last values in the legend
};

// A round step for about `ticks` divisions of the range.
double niceStep(double range, int ticks)
{
    // A range of zero or less has no logarithm, and a step of 0 would keep the callers' loops from
    // advancing.
    if (range <= 0)
        return 1;
    const double raw = range / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    // For a range of 108 and 5 ticks, raw is 21.6 and the magnitude 10; 10 and 20 are too small,
    // so the step is 25.
    for (const double m : { 1.0, 2.0, 2.5, 5.0, 10.0 }) {
        if (m * magnitude >= raw)
            return m * magnitude;
    }
    return 10 * magnitude;
}

QString tickText(double value, double step)
{
    // The decimals follow the step, not the value, so labels on one axis agree: a step of 25 gives
    // none, 0.5 gives one, 0.05 gives two.
    return QString::number(value, 'f', step < 1 ? (step < 0.1 ? 2 : 1) : 0);
}

QColor eventColour(const QString &kind)
{
    if (kind == QLatin1String("drop"))
        return QColor(0x99, 0x99, 0x99);
    if (kind == QLatin1String("401"))
        return QColor(0xd0, 0x70, 0x00);
    return QColor(0x30, 0x90, 0xd0);
}

void drawPanel(QPainter &p, const QRect &area, const Panel &panel, const QVector<SoakSample> &samples,
    const QVector<SoakEvent> &events, double maxSeconds)
{
    // Both bounds start at the opposite extreme, so the first sample replaces them. The series of
    // a panel share one scale.
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    for (const Series &s : panel.series) {
        for (const SoakSample &sample : samples) {
            lo = std::min(lo, s.value(sample));
            hi = std::max(hi, s.value(sample));
        }
    }
    if (panel.fromZero)
        lo = 0;
    // A flat series would make hi equal lo and y() divide by zero. An all-zero panel that starts
    // at zero gets the scale 0 to 1.
    if (hi - lo < 1e-9) {
        hi += 1;
        lo = std::max(panel.fromZero ? 0.0 : lo - 1, lo - 1);
    }
    // Headroom, then rounding outwards to whole steps: from zero with a highest value of 100, hi
    // becomes 108, the step 25 and the top of the scale 125.
    const double pad = (hi - lo) * 0.08;
    hi += pad;
    if (!panel.fromZero)
        lo -= pad;
    const double step = niceStep(hi - lo, 5);
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;

    const auto x = [&](double seconds) { return area.left() + area.width() * seconds / maxSeconds; };
    // Pixel rows grow downwards, so lo lands on the bottom edge and hi on the top.
    const auto y = [&](double v) { return area.bottom() - area.height() * (v - lo) / (hi - lo); };

    p.fillRect(area, QColor(0xfb, 0xfb, 0xfb));
    QFont small = p.font();
    small.setPixelSize(13);
    p.setFont(small);
    const QFontMetrics metrics(small);

    // Grid and the value scale.
    for (double v = lo; v <= hi + step / 2; v += step) {
        // The loop runs half a step past hi because repeated adding of a fraction can overshoot
        // slightly and would lose the top line.
        const int yy = int(std::lround(y(v)));
        p.setPen(QPen(QColor(0xe0, 0xe0, 0xe0), 1));
        p.drawLine(area.left(), yy, area.right(), yy);
        p.setPen(Qt::black);
        const QString text = tickText(v, step);
        p.drawText(area.left() - 8 - metrics.horizontalAdvance(text), yy + metrics.ascent() / 2 - 1, text);
    }
    // The time scale, in minutes.
    const double minuteStep = niceStep(maxSeconds / 60.0, 12);
    for (double m = 0; m <= maxSeconds / 60.0 + 1e-9; m += minuteStep) {
        const int xx = int(std::lround(x(m * 60)));
        p.setPen(QPen(QColor(0xe0, 0xe0, 0xe0), 1));
        p.drawLine(xx, area.top(), xx, area.bottom());
        p.setPen(Qt::black);
        p.drawLine(xx, area.bottom(), xx, area.bottom() + 4);
        const QString text = tickText(m, minuteStep);
        p.drawText(xx - metrics.horizontalAdvance(text) / 2, area.bottom() + 6 + metrics.ascent(), text);
    }
    // Drawn before the curves and half transparent, so that a marker does not hide the data under
    // it.
    for (const SoakEvent &event : events) {
        QColor colour = eventColour(event.kind);
        colour.setAlpha(140);
        p.setPen(QPen(colour, 1, Qt::DashLine));
        const int xx = int(std::lround(x(event.seconds)));
        p.drawLine(xx, area.top(), xx, area.bottom());
    }

    p.setRenderHint(QPainter::Antialiasing, true);
    for (const Series &s : panel.series) {
        QPainterPath path;
        for (int i = 0; i < samples.size(); ++i) {
            const QPointF point(x(samples.at(i).seconds), y(s.value(samples.at(i))));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        p.setPen(QPen(s.colour, 2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // Only the curves are smoothed; the straight lines of the frame and of the next panel's grid
    // stay crisp.
    p.setRenderHint(QPainter::Antialiasing, false);

    p.setPen(Qt::black);
    p.drawRect(area.adjusted(0, 0, -1, -1));
    QFont bold = p.font();
    bold.setPixelSize(15);
    bold.setBold(true);
    p.setFont(bold);
    p.drawText(
        area.left(), area.top() - 8, panel.title + QLatin1String(" (") + panel.unit + QLatin1Char(')'));
    // The legend, right-aligned above the panel.
    p.setFont(small);
    // Placed from the right edge leftwards, last series first, so the legend reads in the table's
    // order. Each text is preceded by a 16 pixel swatch with 6 pixels between them, and 18 pixels
    // separate the entries.
    int lx = area.right();
    for (int i = panel.series.size() - 1; i >= 0; --i) {
        const Series &s = panel.series.at(i);
        const QString text = s.name + QLatin1String(": ")
            + QString::number(s.value(samples.constFirst()), 'f', panel.decimals) + QStringLiteral(" \u2192 ")
            + QString::number(s.value(samples.constLast()), 'f', panel.decimals);
        lx -= metrics.horizontalAdvance(text);
        p.setPen(Qt::black);
        p.drawText(lx, area.top() - 8, text);
        lx -= 22;
        p.fillRect(lx, area.top() - 8 - metrics.ascent() / 2 - 2, 16, 4, s.colour);
        lx -= 18;
    }
}

} // namespace

bool SoakChart::draw(const QVector<SoakSample> &samples, const QVector<SoakEvent> &events,
    const QString &title, const QString &path)
{
    // A curve needs two points, and the legend and time range read the first and last sample.
    // Nothing is written in this case.
    if (samples.size() < 2)
        return false;
    const QVector<Panel> panels {
        { QStringLiteral("Resident memory, its private part and heap in use"), QStringLiteral("MiB"),
            { { QStringLiteral("VmRSS"), QColor(0x1f, 0x5f, 0xb0),
                  [](const SoakSample &s) { return s.rssKiB / 1024.0; } },
                { QStringLiteral("RssAnon"), QColor(0xd0, 0x70, 0x20),
                    [](const SoakSample &s) { return s.rssAnonKiB / 1024.0; } },
                { QStringLiteral("heap in use"), QColor(0x70, 0xa0, 0xe0),
                    [](const SoakSample &s) { return s.heapKiB / 1024.0; } } },
            true, 1 },
        { QStringLiteral("Open file descriptors and threads"), QStringLiteral("count"),
            { { QStringLiteral("descriptors"), QColor(0x2a, 0x8a, 0x3a),
                  [](const SoakSample &s) { return s.fds; } },
                { QStringLiteral("threads"), QColor(0x80, 0x50, 0xa0),
                    [](const SoakSample &s) { return s.threads; } } },
            true },
        { QStringLiteral("QObjects reachable from the application and its windows"), QStringLiteral("count"),
            { { QStringLiteral("objects"), QColor(0xb0, 0x40, 0x30),
                [](const SoakSample &s) { return s.objects; } } },
            true },
        { QStringLiteral("QTimers among them, and top-level widgets"), QStringLiteral("count"),
            { { QStringLiteral("timers"), QColor(0xc0, 0x80, 0x00),
                  [](const SoakSample &s) { return s.timers; } },
                { QStringLiteral("top-level widgets"), QColor(0x40, 0x90, 0x90),
                    [](const SoakSample &s) { return s.windows; } } },
            true },
        { QStringLiteral("CPU time over each 10 s"), QStringLiteral("% of one core"),
            { { QStringLiteral("CPU"), QColor(0x30, 0x30, 0x30),
                [](const SoakSample &s) { return s.cpuPercent; } } },
            true, 2 },
    };
    // The last panel has no gap after it: five panels give 70 + 5 * 250 - 40 + 80 = 1360.
    const int height = top + panels.size() * (panelHeight + gap) - gap + bottom;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font = p.font();
    font.setFamily(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(left, 32, title);

    // Takes the last sample as the latest, so samples must be in time order. The minimum of one
    // minute also keeps x() from dividing by zero.
    const double maxSeconds = std::max(60.0, samples.constLast().seconds);
    for (int i = 0; i < panels.size(); ++i) {
        const QRect area(left, top + i * (panelHeight + gap), width - left - right, panelHeight);
        // drawPanel derives its small font from the painter's and changes only the size, so the
        // title's bold has to be cleared before the first panel.
        font.setPixelSize(13);
        font.setBold(false);
        p.setFont(font);
        drawPanel(p, area, panels.at(i), samples, events, maxSeconds);
    }
    // The time axis's name and what the dashed lines are.
    font.setPixelSize(14);
    font.setBold(false);
    p.setFont(font);
    const int baseY = height - 22;
    p.setPen(Qt::black);
    p.drawText(left, baseY, QStringLiteral("minutes since the client logged in"));
    int lx = width - right;
    const QList<QPair<QString, QString>> marks { { QStringLiteral("drop"), QStringLiteral("link dropped") },
        { QStringLiteral("401"), QStringLiteral("cloud answers 401") },
        { QStringLiteral("outage"), QStringLiteral("chat service silent 20 s") } };
    const QFontMetrics metrics(font);
    for (int i = marks.size() - 1; i >= 0; --i) {
        lx -= metrics.horizontalAdvance(marks.at(i).second);
        p.drawText(lx, baseY, marks.at(i).second);
        lx -= 26;
        p.setPen(QPen(eventColour(marks.at(i).first), 2, Qt::DashLine));
        p.drawLine(lx, baseY - 5, lx + 20, baseY - 5);
        p.setPen(Qt::black);
        lx -= 24;
    }
    // Painting has to end before the image is written. A path that cannot be written makes the
    // result false.
    p.end();
    return image.save(path, "PNG");
}
