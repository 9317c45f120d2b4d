// The single-instance guard's message from a second start (core/InstanceMessage): whatever another
// process wrote to the running client's local socket, made ready for the log.
//
// What the client relies on: one line per argument stays one line, a line that is not withheld is
// logged as it came, and the two lines after any "f" are withheld.
#include "core/InstanceMessage.h"
#include "support/FuzzSupport.h"

#include <QList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message = FuzzSupport::bytes(data, size);
    const QByteArray logged = InstanceMessage::withholdCredentials(message);
    const QList<QByteArray> in = message.split('\n');
    const QList<QByteArray> out = logged.split('\n');
    if (in.size() != out.size())
        FuzzSupport::fail("the logged message has other lines than the message");
    const int arguments = message.endsWith('\n') ? in.size() - 1 : in.size();
    for (int i = 0; i < in.size(); ++i) {
        if (out.at(i) != in.at(i) && out.at(i) != "<withheld>")
            FuzzSupport::fail("a line was logged changed but not withheld");
        if (in.at(i) == "f") {
            for (int j = i + 1; j <= i + 2 && j < arguments; ++j) {
                if (out.at(j) != "<withheld>")
                    FuzzSupport::fail("a flood credential was logged");
            }
        }
    }
    return 0;
}
