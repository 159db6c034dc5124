#include "app/LocalFile.hpp"

namespace plenzo {

QString localFilePath(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return {};
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return {};
    QUrl here = url;
    here.setHost(QString());
    // The path's own bytes: a name that is not UTF-8 still names its file.
    const QString path = pathFromNative(QByteArray::fromPercentEncoding(here.path(QUrl::FullyEncoded).toLatin1()));
    // An escaped NUL ("%00") decodes into a name no file can have; the system would
    // take the path only up to it, that is, as some other file.
    if (!isUsablePath(path)) return {};
    return path;
}

bool isUsablePath(const QString& path) { return !path.isEmpty() && !path.contains(QChar(0)); }

namespace {
// Length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
qsizetype utf8SequenceLength(const QByteArray& bytes, qsizetype at) {
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F; // no encoded surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (qsizetype i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}
} // namespace

QString pathFromNative(const QByteArray& bytes) {
    QString path;
    qsizetype runStart = 0;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype length = utf8SequenceLength(bytes, at);
        if (length > 0) {
            at += length;
            continue;
        }
        path += QString::fromUtf8(bytes.constData() + runStart, at - runStart);
        path += QChar(char16_t(0xDC00 | static_cast<unsigned char>(bytes[at])));
        runStart = ++at;
    }
    path += QString::fromUtf8(bytes.constData() + runStart, at - runStart);
    return path;
}

QByteArray nativePath(const QString& path) {
    QByteArray bytes;
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c < 0xDC80 || c > 0xDCFF) continue;
        bytes += QStringView(path).mid(runStart, i - runStart).toUtf8();
        bytes += char(c & 0xFF);
        runStart = i + 1;
    }
    bytes += QStringView(path).mid(runStart).toUtf8();
    return bytes;
}

} // namespace plenzo
