#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace plenzo {

// One Plenzo per user: the first launch listens on a per-user local socket; a
// later launch hands its files (or, without files, a request to show the drop
// window) to it and ends.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    enum class Role {
        running,     // this process is the one Plenzo and listens for later launches
        handedOver,  // the running Plenzo took the request; this process should end
        standalone,  // no usable socket folder: runs alone, without hand-over
        failed,      // a running Plenzo did not take the request
    };

    explicit InstanceChannel(QObject* parent = nullptr);
    ~InstanceChannel() override;

    // The socket's path: under $XDG_RUNTIME_DIR, or else in a 0700 folder of our own
    // under the temporary directory. Empty, with *error set, when neither is usable.
    static QString socketPath(QString* error = nullptr);

    // Becomes the running Plenzo, or hands `paths` (absolute) to the running one.
    Role claim(const QStringList& paths);
    // Stops taking requests (the program is ending): a launch from now on starts a
    // Plenzo of its own instead of waiting for this one.
    void stopListening();

signals:
    void filesReceived(const QStringList& paths);
    void showRequested();

private:
    void accept();
    void read(QLocalSocket* socket);
    QLocalServer* server_ = nullptr;
};

} // namespace plenzo
