#pragma once

#include <QString>

// The sandbox's own small PKI in its data folder: a CA ("ca.pem", "ca-key.pem") and a server
// certificate it signed ("server.pem", "server-key.pem") for 127.0.0.1 and localhost. Made on the
// first start and kept; made again when a file is missing or the server certificate has expired.
// Clients trust the sandbox by naming "ca.pem" in "s_cafile", or a copy of it (copyCa).
struct SandboxCertificates
{
    QString caFile;
    QString certificateFile;
    QString keyFile;

    // Returns false (with a reason) when the files can be neither read nor made.
    static bool ensure(const QString &dataDir, SandboxCertificates *result, QString *error);
    // Writes the CA of the data folder (made by ensure) to `target` as well, replacing what is there.
    static bool copyCa(const QString &dataDir, const QString &target, QString *error);
};
