// The desktop's light or dark preference, read from the XDG desktop portal (Qt 6.4 has no colour-scheme
// API) and followed through its SettingChanged signal. The reads are asynchronous, so start-up never
// waits for a portal that is slow or missing; until it answers the scheme counts as light. A read waits
// as long as the portal takes (one starting with a slow login or a loaded desktop answers late), and a
// portal that starts, or starts again, later is read when it takes its name.
#pragma once

#include <QObject>
#include <QString>

#include <QDBusVariant>

namespace tarvelo::portal {

class ColorScheme : public QObject {
    Q_OBJECT

public:
    // The one instance, created on the interface thread on first use, on the session bus.
    static ColorScheme& instance();

    explicit ColorScheme(QObject* parent = nullptr);

    // True when the portal reports "prefer dark" (1).
    bool dark() const { return dark_; }
    // True once the portal has said dark (1) or light (2); no answer, or "no preference" (0), says
    // nothing of how the desktop looks.
    bool tells() const { return value_ == 1 || value_ == 2; }

    // "org.freedesktop.appearance" "color-scheme" as a number, from either the nested variant of Read
    // or the plain one of SettingChanged; -1 when it is not a number.
    static int scheme_value(const QVariant& value);

signals:
    void changed(bool dark);

public slots:
    // The portal's SettingChanged signal (QtDBus delivers only to public slots).
    void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

private slots:
    void owner_changed(const QString& service, const QString& old_owner, const QString& new_owner);

private:
    void read();
    void apply(int value);
    // Only the answer to the latest read counts: an older one speaks for a portal that has gone.
    quint64 reads_ = 0;
    bool dark_ = false;
    int value_ = -1;
};

}  // namespace tarvelo::portal
