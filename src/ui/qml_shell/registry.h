#pragma once
// Prepares the process and every QML engine in one uniform way: the program's
// fonts and the two family names the documents use (through the one shared
// TypographyBridge, "uiTypography"), the QML import path and the one-time
// registration of the painted video item types under "Spotwarden" 1.0.

#include <QObject>
#include <QString>

class QQmlEngine;

namespace spotwarden::ui {

/// The typography object shared by every engine. It caches nothing: each read
/// returns the family currently in force.
class TypographyBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString familyUI READ familyUI NOTIFY familyChanged)
    Q_PROPERTY(QString familyMono READ familyMono NOTIFY familyChanged)

public:
    QString familyUI() const;
    QString familyMono() const;

Q_SIGNALS:
    /// Emitted once at the end of every font loading.
    void familyChanged();

private:
    friend TypographyBridge* typography_bridge_instance();
    TypographyBridge() = default;
};

namespace registry {

inline constexpr const char* INITIAL_FAMILY_UI = "Inter Variable";
inline constexpr const char* INITIAL_FAMILY_MONO = "JetBrains Mono";
/// The URI under which the painted video items are registered.
inline constexpr const char* ITEM_TYPES_URI = "Spotwarden";

/// The font files, in loading order, below qml_paths::fonts_dir().
struct FontFile {
    const char* directory;
    const char* file;
};
inline constexpr FontFile FONT_FILES[] = {
    {"Inter", "InterVariable.ttf"},
    {"Inter", "InterVariable-Italic.ttf"},
    {"JetBrainsMono", "JetBrainsMonoVariable.ttf"},
};

/// Loads the program's fonts into the application font database and takes
/// their families; emits familyChanged once at the end. Called once at
/// start-up, after the application object exists.
void setup();

/// Prepares a newly constructed engine before any document is loaded into it:
/// adds the import path and registers the item types (once per process).
void configure_engine(QQmlEngine* engine);

/// The one shared typography object (the same object at every call).
TypographyBridge* typography_bridge();

/// The family rule: a family containing "JetBrains" (this case) or "mono" (any
/// case) is a monospace family.
bool is_mono_family(const QString& family);

QString family_ui();
QString family_mono();

/// Puts both families back to their initial values (for tests).
void reset_families();

} // namespace registry
} // namespace spotwarden::ui
