#pragma once

#include "SoakSampler.h"

#include <QString>
#include <QVector>

// The soak's samples drawn as a PNG with QPainter: one panel per figure over the same time axis
// (resident memory, descriptors and threads, objects, timers, CPU), each with its scale and labels,
// and the link drops, 401s and chat outages marked across all of them.
namespace SoakChart {

bool draw(const QVector<SoakSample> &samples, const QVector<SoakEvent> &events, const QString &title,
    const QString &path);

} // namespace SoakChart
