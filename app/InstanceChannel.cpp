#include "app/InstanceChannel.hpp"

#include "app/LocalFile.hpp"

#include "platform/foundation/SystemLog.hpp"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace plenzo {

namespace {

constexpr quint32 kMagic = 0x504c5a31; // "PLZ1"
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 10000;
// A request is a list of paths; anything larger is not from a Plenzo.
constexpr qint64 kMaxRequestBytes = 4 * 1024 * 1024;
constexpr char kAck = 'k';

void log(const QString& text) { platform::systemLog(text.toStdString()); }

// A folder that only we can enter: made with 0700, or checked to be ours and 0700
// (never a link someone else planted in the shared temporary directory).
bool ensurePrivateFolder(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        *error = QStringLiteral("cannot inspect %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
        *error = QStringLiteral("%1 is not a private folder of this user").arg(path);
        return false;
    }
    return true;
}

// The session's runtime folder, when it is what it should be: ours, and closed to
// writes by others (a session that inherited someone else's, or points it at a
// shared folder, would otherwise let another user's socket take our files).
bool isOwnRuntimeFolder(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0022) == 0;
}

// The temporary directory TMPDIR names when that is an absolute path to a
// folder, else /tmp. Qt's own answer for a missing or relative one is the
// working directory or a path relative to it, where a later launch started
// elsewhere would never find the running Plenzo.
QString temporaryDirectory() {
    const QString tmp = qEnvironmentVariable("TMPDIR");
    if (QDir::isAbsolutePath(tmp) && QFileInfo(tmp).isDir()) return QDir::cleanPath(tmp);
    return QStringLiteral("/tmp");
}

} // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() { stopListening(); }

void InstanceChannel::stopListening() {
    if (server_) server_->close(); // removes the socket file
}

QString InstanceChannel::socketPath(QString* error) {
    QString ignored;
    QString& why = error ? *error : ignored;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isOwnRuntimeFolder(runtime))
        return QDir(runtime).filePath(QStringLiteral("plenzo.socket"));
    const QString folder = QDir(temporaryDirectory()).filePath(QStringLiteral("plenzo-%1").arg(::getuid()));
    if (!ensurePrivateFolder(folder, &why)) return {};
    return QDir(folder).filePath(QStringLiteral("plenzo.socket"));
}

InstanceChannel::Role InstanceChannel::claim(const QStringList& paths) {
    QString error;
    const QString path = socketPath(&error);
    if (path.isEmpty()) {
        log(QStringLiteral("no socket for later launches (%1); running alone").arg(error));
        return Role::standalone;
    }

    // Two launches at once: the lock makes "ask the running one, else become it"
    // one step. A lock left by a crashed process is taken over (its owner is gone).
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(kAnswerTimeoutMs + kConnectTimeoutMs)) {
        log(QStringLiteral("cannot lock %1.lock; running alone").arg(path));
        return Role::standalone;
    }

    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(kConnectTimeoutMs)) {
        QByteArray request;
        {
            QDataStream out(&request, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_0);
            out << kMagic << paths;
        }
        QByteArray framed;
        {
            QDataStream out(&framed, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_0);
            out << request;
        }
        socket.write(framed);
        bool answered = socket.waitForBytesWritten(kAnswerTimeoutMs);
        while (answered && socket.bytesAvailable() < 1) answered = socket.waitForReadyRead(kAnswerTimeoutMs);
        if (answered && socket.read(1) == QByteArray(1, kAck)) return Role::handedOver;
        log(QStringLiteral("the running Plenzo did not take the request: %1").arg(socket.errorString()));
        return Role::failed;
    }

    // Nobody listens: whatever lies at the path is left over from a Plenzo that
    // did not shut down (we hold the lock, so no live one is starting up).
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        log(QStringLiteral("cannot listen on %1 (%2); running alone").arg(path, server_->errorString()));
        delete server_;
        server_ = nullptr;
        return Role::standalone;
    }
    connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
    return Role::running;
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A peer that connects and says nothing must not hold a socket forever.
        QTimer::singleShot(kAnswerTimeoutMs, socket, [socket] { socket->abort(); });
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void InstanceChannel::read(QLocalSocket* socket) {
    if (socket->bytesAvailable() > kMaxRequestBytes) {
        log(QStringLiteral("dropping an oversized request from a later launch"));
        socket->abort();
        return;
    }
    QDataStream in(socket);
    in.setVersion(QDataStream::Qt_6_0);
    in.startTransaction();
    QByteArray request;
    in >> request;
    if (!in.commitTransaction()) return; // not all there yet

    // Read field by field: a list's stated length is checked against what is
    // actually there before anything is reserved for it.
    QDataStream body(request);
    body.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    quint32 count = 0;
    body >> magic >> count;
    QStringList paths;
    // Every path takes at least its own 4-byte length.
    bool wellFormed = body.status() == QDataStream::Ok && magic == kMagic &&
                      count <= static_cast<quint64>(request.size()) / 4;
    for (quint32 i = 0; wellFormed && i < count; ++i) {
        QString path;
        body >> path;
        // A later launch sends absolute paths of files; anything else would be taken
        // against our own working folder, or as some other file.
        wellFormed = body.status() == QDataStream::Ok && isUsablePath(path) && QDir::isAbsolutePath(path);
        paths << path;
    }
    if (!wellFormed || !body.atEnd()) {
        log(QStringLiteral("dropping a malformed request from a later launch"));
        socket->abort();
        return;
    }
    socket->write(QByteArray(1, kAck));
    socket->flush();
    socket->disconnectFromServer();
    if (paths.isEmpty())
        emit showRequested();
    else
        emit filesReceived(paths);
}

} // namespace plenzo
