// Wire types of the StatusNotifierItem and com.canonical.dbusmenu interfaces, with their D-Bus
// marshalling. Shared by the tray item and by the tests that read it back as a host does.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace tarvelo::tray::wire {

// (iiay): width, height, ARGB32 bytes in network order.
struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using Pixmaps = QList<Pixmap>;

// (sa(iiay)ss): icon name, icon pixmaps, title, description.
struct ToolTip {
    QString icon_name;
    Pixmaps pixmaps;
    QString title;
    QString description;
};

// (ia{sv}av): a menu node with its children, each child wrapped in a variant.
struct MenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayout> children;
};

// (ia{sv})
struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (isvu)
struct MenuEvent {
    int id = 0;
    QString event_id;
    QDBusVariant data;
    uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

QDBusArgument& operator<<(QDBusArgument& arg, const Pixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, Pixmap& value);
QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& value);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& value);

// Registers every type above with QtDBus; safe to call more than once.
void register_types();

}  // namespace tarvelo::tray::wire

Q_DECLARE_METATYPE(tarvelo::tray::wire::Pixmap)
Q_DECLARE_METATYPE(tarvelo::tray::wire::ToolTip)
Q_DECLARE_METATYPE(tarvelo::tray::wire::MenuLayout)
Q_DECLARE_METATYPE(tarvelo::tray::wire::MenuItemProperties)
Q_DECLARE_METATYPE(tarvelo::tray::wire::MenuEvent)
