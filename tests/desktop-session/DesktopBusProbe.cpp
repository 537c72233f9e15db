// What the desktop tests need of a session bus, as one small program on QtDBus. It plays the desktop's side and
// reads what the host put on the bus; every answer is one JSON line on standard output.
//
//   desktop-bus-probe watcher         a StatusNotifierWatcher with a host: prints {"ready":true}, then
//                                     {"registered":ITEM} and {"unregistered":ITEM} as items come and go
//   desktop-bus-probe notifications   a notification server: prints {"ready":true}, then each notification as
//                                     {"summary":…,"body":…}
//   desktop-bus-probe item SERVICE    the item's properties: {"toolTip":…,"title":…,"menu":…,"status":…}
//   desktop-bus-probe layout SERVICE PATH      AboutToShow(0), then GetLayout(0,-1,[]) of the dbusmenu at PATH,
//                                              each node as {"id":…,"properties":{…},"children":[…]}
//   desktop-bus-probe click SERVICE PATH ID    Event(ID,"clicked",0,0): {"ok":true} or {"error":…}
//   desktop-bus-probe activate SERVICE X Y     the item's Activate(X,Y), a click on its icon: {"ok":true} or {"error":…}
//
// The bus is the one DBUS_SESSION_BUS_ADDRESS names.

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cstdio>

namespace {

// Runs one command per process and writes its answers as JSON lines. The commands watcher and
// notifications export an object on the session bus, announce that they are ready and stay in the
// event loop, where incoming calls to Watcher or Notifications cause further lines. The other
// commands send blocking calls to a given service, and for item and layout the reply passes
// through fromVariant and fromArgument to become JSON. Failures go through fail and end with
// status 1, while wrong usage ends with 2.
void print(const QJsonObject& line) {
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered, so without the flush a test waiting for a line from a serving
    // command would not see it while the process runs.
    std::fflush(stdout);
}

// Declared ahead because the two converters call each other: an argument can hold variants, and a
// variant can hold an argument not yet unpacked.
QJsonValue fromVariant(const QVariant& value);

// Reads exactly one value at the argument's current position and moves past it, which is what lets
// the loops below call it until atEnd. Each begin needs its matching end, or the reading would not
// return to the enclosing level.
QJsonValue fromArgument(const QDBusArgument& argument) {
    switch (argument.currentType()) {
    case QDBusArgument::BasicType:
        return fromVariant(argument.asVariant());
    // The wrapper is dropped, so a variant holding the string "Quit" becomes just "Quit".
    case QDBusArgument::VariantType: {
        QDBusVariant inner;
        argument >> inner;
        return fromVariant(inner.variant());
    }
    case QDBusArgument::ArrayType: {
        QJsonArray list;
        argument.beginArray();
        while (!argument.atEnd())
            list.append(fromArgument(argument));
        argument.endArray();
        return list;
    }
    // Fields lose their names and are told apart by position alone; layoutNode and the tooltip
    // code in main index into this array.
    case QDBusArgument::StructureType: {
        QJsonArray fields;
        argument.beginStructure();
        while (!argument.atEnd())
            fields.append(fromArgument(argument));
        argument.endStructure();
        return fields;
    }
    case QDBusArgument::MapType: {
        QJsonObject map;
        argument.beginMap();
        while (!argument.atEnd()) {
            argument.beginMapEntry();
            // Key and value are read in separate statements because the order of reading must
            // follow the order on the bus.
            const QJsonValue key = fromArgument(argument);
            const QJsonValue value = fromArgument(argument);
            argument.endMapEntry();
            // JSON keys must be strings, so a numeric key such as 5 becomes "5".
            map.insert(key.isString() ? key.toString() : QString::number(key.toDouble()), value);
        }
        argument.endMap();
        return map;
    }
    default:
        return QJsonValue();
    }
}

// QtDBus delivers complex types it has no ready Qt type for as a QDBusArgument, which has to be
// unpacked by hand. The D-Bus wrappers are dealt with first, and what reaches the last line is a
// plain value that Qt can convert itself.
QJsonValue fromVariant(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return fromArgument(value.value<QDBusArgument>());
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return fromVariant(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    // Raw bytes need not be valid text, so they are written as base64: the bytes 1, 2, 3 become
    // "AQID".
    if (value.userType() == QMetaType::QByteArray)
        return QString::fromLatin1(value.toByteArray().toBase64());
    return QJsonValue::fromVariant(value);
}

// A dbusmenu layout node, (ia{sv}av), as JSON.
QJsonObject layoutNode(const QJsonValue& node) {
    // The node arrives as an array of id, properties and children. Anything else yields an empty
    // array, whose missing fields read as undefined, so the recursion ends there with no children.
    const QJsonArray fields = node.toArray();
    QJsonArray children;
    // The children's variants were already unwrapped by fromArgument, so each child has the same
    // three-field shape: [0,{},[[5,{},[]]]] gives node 0 with one child, node 5.
    for (const QJsonValue& child : fields.at(2).toArray())
        children.append(layoutNode(child));
    return {{"id", fields.at(0)}, {"properties", fields.at(1)}, {"children", children}};
}

// Returns the exit status 1, so that callers can report and leave in one statement.
int fail(const QString& error) {
    print({{"error", error}});
    return 1;
}

} // namespace

// The watcher of the StatusNotifierItem protocol, with the one thing a real panel adds: a host is registered, so
// that programs take the desktop for one with a tray.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(QDBusConnection bus) : bus_(bus), services_(QString(), bus) {
        // Only the disappearance of a service matters here; arrivals are learned from the items'
        // own registration calls.
        services_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&services_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& service) {
            // Loops over a copy, because the body removes entries from items_.
            for (const QString& item : QStringList(items_))
                if (item.startsWith(service)) {
                    items_.removeAll(item);
                    print({{"unregistered", item}});
                    emit StatusNotifierItemUnregistered(item);
                }
            // The name is watched again if an item registers under it later.
            services_.removeWatchedService(service);
        });
    }
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // The caller's unique bus name, available only while a call from the bus is being handled.
        const QString sender = message().service();
        // An item names its service, or only its path on the caller's connection.
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? sender : serviceOrPath;
        // From the caller ":1.42", "/Tray" becomes the item ":1.42/Tray", while the name
        // "org.example.App" becomes "org.example.App/StatusNotifierItem".
        const QString path =
            serviceOrPath.startsWith(QLatin1Char('/')) ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
        const QString item = service + path;
        // Registering twice keeps a single entry, though the line is printed and the signal sent
        // each time.
        if (!items_.contains(item))
            items_.append(item);
        // From here on, the service leaving the bus triggers the handler set up in the
        // constructor.
        services_.addWatchedService(service);
        print({{"registered", item}, {"service", service}, {"path", path}, {"sender", sender}});
        emit StatusNotifierItemRegistered(item);
    }
    // Accepted without effect, since hostRegistered reports a host in any case.
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection bus_;
    QDBusServiceWatcher services_;
    // Service name and path joined, in order of registration, without duplicates; also what the
    // bus property of registered items returns.
    QStringList items_;
};

// A notification server that shows nothing and says what it was asked to show.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public Q_SLOTS:
    // QtDBus derives the method's bus signature from these parameters, so their types and order
    // must stay even where a value is ignored.
    uint Notify(const QString& application, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        (void)replaces;
        (void)icon;
        (void)actions;
        (void)hints;
        (void)timeout;
        print({{"application", application}, {"summary", summary}, {"body", body}});
        // Ids start at 1, as 0 is not a valid notification id. A request to replace an earlier
        // notification also gets a new id.
        return ++last_;
    }
    // Announces that body text is supported, so that programs which ask first do send it.
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
    // QtDBus sends the return value as the first output and the reference parameters after it,
    // giving the order name, vendor, version, protocol version.
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
        vendor = QStringLiteral("tests");
        version = QStringLiteral("1");
        protocolVersion = QStringLiteral("1.2");
        return QStringLiteral("desktop-bus-probe");
    }

private:
    uint last_ = 0;
};

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The program name is dropped, so the sizes checked below count the command itself: click with
    // its three operands makes 4.
    const QStringList arguments = application.arguments().mid(1);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus: ") + bus.lastError().message());
    // Without arguments this is an empty string, which matches no command and leads to the usage
    // text.
    const QString command = arguments.value(0);
    // Returns only when the event loop ends or the setup fails, so the served object, a local of
    // the caller, outlives all calls made to it.
    const auto serve = [&](QObject& object, const QString& name, const QString& path) {
        // The object is exported before the name is taken, so that a program seeing the name
        // appear already finds the object behind it.
        if (!bus.registerObject(path, &object,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                    QDBusConnection::ExportAllProperties))
            return fail(QStringLiteral("cannot serve ") + path);
        if (!bus.registerService(name))
            return fail(QStringLiteral("cannot own ") + name + QStringLiteral(": ") + bus.lastError().message());
        // Printed once both registrations have succeeded; a test can wait for this line before
        // starting the program it examines.
        print({{"ready", true}});
        return application.exec();
    };
    if (command == QLatin1String("watcher")) {
        Watcher watcher(bus);
        return serve(watcher, QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"));
    }
    if (command == QLatin1String("notifications")) {
        Notifications notifications;
        return serve(notifications, QStringLiteral("org.freedesktop.Notifications"),
                     QStringLiteral("/org/freedesktop/Notifications"));
    }
    if (command == QLatin1String("item") && arguments.size() == 2) {
        auto get = QDBusMessage::createMethodCall(arguments[1], QStringLiteral("/StatusNotifierItem"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("GetAll"));
        get << QStringLiteral("org.kde.StatusNotifierItem");
        const QDBusMessage reply = bus.call(get);
        // An error reply, which is also how a timeout shows up, is the failure case here and in
        // the commands below.
        if (reply.type() != QDBusMessage::ReplyMessage)
            return fail(reply.errorMessage());
        const QJsonObject all = fromVariant(reply.arguments().value(0)).toObject();
        // ToolTip is (icon name, pixmaps, title, text).
        const QJsonArray toolTip = all.value(QStringLiteral("ToolTip")).toArray();
        // Title and text are joined without a separator, so "Mail" and "2 new" give "Mail2 new".
        // If the item has no tooltip, both parts are empty. Either an icon name or a non-empty
        // list of pixmaps counts as having an icon.
        print({{"toolTip", toolTip.at(2).toString() + toolTip.at(3).toString()},
               {"title", all.value(QStringLiteral("Title"))},
               {"menu", all.value(QStringLiteral("Menu"))},
               {"status", all.value(QStringLiteral("Status"))},
               {"hasIcon", !all.value(QStringLiteral("IconName")).toString().isEmpty() ||
                               !all.value(QStringLiteral("IconPixmap")).toArray().isEmpty()}});
        return 0;
    }
    if (command == QLatin1String("layout") && arguments.size() == 3) {
        const QString interface = QStringLiteral("com.canonical.dbusmenu");
        auto show = QDBusMessage::createMethodCall(arguments[1], arguments[2], interface, QStringLiteral("AboutToShow"));
        show << 0;
        // Gives the program the chance to fill its menu before it is read. The reply is not looked
        // at, so a menu that rejects this call can still have its layout printed.
        bus.call(show);
        auto get = QDBusMessage::createMethodCall(arguments[1], arguments[2], interface, QStringLiteral("GetLayout"));
        // Starts at the root item 0, goes down without a depth limit (-1) and, with an empty list
        // of names, asks for all properties.
        get << 0 << -1 << QStringList();
        const QDBusMessage reply = bus.call(get);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return fail(reply.errorMessage());
        // Value 0 of the reply is the layout's revision number; the root node is value 1.
        print(layoutNode(fromVariant(reply.arguments().value(1))));
        return 0;
    }
    if (command == QLatin1String("click") && arguments.size() == 4) {
        auto event = QDBusMessage::createMethodCall(arguments[1], arguments[2], QStringLiteral("com.canonical.dbusmenu"),
                                                    QStringLiteral("Event"));
        // The types must match the method's signature of int, string, variant and unsigned int.
        // Hence the explicit variant around the unused data and the unsigned 0 for the timestamp.
        event << arguments[3].toInt() << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        const QDBusMessage reply = bus.call(event);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return fail(reply.errorMessage());
        // Says that the program answered the call without an error, not what the click brought
        // about.
        print({{"ok", true}});
        return 0;
    }
    if (command == QLatin1String("activate") && arguments.size() == 4) {
        // A click on the item's icon, at a point of the screen, as the tray host reports it.
        auto activate = QDBusMessage::createMethodCall(arguments[1], QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.kde.StatusNotifierItem"),
                                                       QStringLiteral("Activate"));
        // Both coordinates are sent as ints, as the method's signature requires.
        activate << arguments[2].toInt() << arguments[3].toInt();
        const QDBusMessage reply = bus.call(activate);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return fail(reply.errorMessage());
        print({{"ok", true}});
        return 0;
    }
    // Also reached when a known command has the wrong number of operands, such as item without a
    // service. The text goes to standard error, so standard output carries nothing but JSON.
    std::fprintf(stderr, "usage: desktop-bus-probe watcher | notifications | item SERVICE | layout SERVICE PATH | "
                         "click SERVICE PATH ID | activate SERVICE X Y\n");
    return 2;
}

#include "DesktopBusProbe.moc"
