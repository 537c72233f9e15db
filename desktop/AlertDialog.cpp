#include "desktop/AlertDialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace tessary::desktop {
namespace {

QString fromModel(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A button's title is the model's text as it stands: an "&" would otherwise turn into a mnemonic.
QString buttonTitle(const std::string& title) {
    return fromModel(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QStyle::StandardPixmap iconFor(toolkit::Alert::Style style) {
    switch (style) {
    case toolkit::Alert::Style::informational:
        return QStyle::SP_MessageBoxInformation;
    case toolkit::Alert::Style::critical:
        return QStyle::SP_MessageBoxCritical;
    case toolkit::Alert::Style::warning:
        break;
    }
    return QStyle::SP_MessageBoxWarning;
}

// Texts come from the model and may carry what a client chose to call itself: never read as markup.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Screen readers announce a window with the alert role as it appears, with its name and description; a plain
// dialog would be read only once the person moves into it.
QAccessibleInterface* alertAccessibility(const QString&, QObject* object) {
    if (auto* dialog = dynamic_cast<AlertDialog*>(object))
        return new QAccessibleWidget(dialog, QAccessible::AlertMessage);
    return nullptr;
}

} // namespace

AlertDialog::AlertDialog(toolkit::AlertPresentation& alert) : alert_(alert), descriptions_(alert.buttons()) {
    static const bool accessibilityInstalled = (QAccessible::installFactory(alertAccessibility), true);
    (void)accessibilityInstalled;
    setWindowTitle(QStringLiteral("Tessary"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(420);

    message_ = plainLabel(fromModel(alert.messageText()));
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    informative_ = plainLabel(fromModel(alert.informativeText()));
    informative_->setVisible(!alert.informativeText().empty());
    setAccessibleName(message_->text());
    setAccessibleDescription(informative_->text());

    auto* icon = new QLabel;
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(iconFor(alert.style()), nullptr, this).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->addWidget(message_);
    texts->addWidget(informative_);
    auto* body = new QHBoxLayout;
    body->addWidget(icon);
    body->addLayout(texts, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* returnButton = nullptr;
    for (std::size_t index = 0; index < descriptions_.size(); ++index) {
        const auto& description = descriptions_[index];
        auto* button = new QPushButton(buttonTitle(description.title));
        // Return belongs to the model's Return button alone, wherever the focus is.
        button->setAutoDefault(false);
        button->setEnabled(description.enabled && description.role != toolkit::Alert::ButtonRole::grant);
        connect(button, &QPushButton::clicked, this, [this, index] { alert_.respond(index); });
        if (description.keyEquivalent == "\r" && returnButton == nullptr)
            returnButton = button;
        buttons_.push_back(button);
    }
    // The first button is the right-most, as on the desktop's own dialogs; keyboard focus moves in the same order.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it)
        row->addWidget(*it);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addLayout(row);
    for (std::size_t index = buttons_.size(); index > 1; --index)
        setTabOrder(buttons_[index - 1], buttons_[index - 2]);
    if (returnButton != nullptr) {
        returnButton->setDefault(true);
        returnButton->setFocus();
    }
}

QPushButton* AlertDialog::button(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index] : nullptr;
}

void AlertDialog::finish() {
    finished_ = true;
    grantTimer_.stop();
    hide();
}

void AlertDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (grantTimerStarted_)
        return;
    grantTimerStarted_ = true;
    const bool grants = std::any_of(descriptions_.begin(), descriptions_.end(), [](const auto& description) {
        return description.role == toolkit::Alert::ButtonRole::grant;
    });
    if (!grants)
        return;
    grantTimer_.setSingleShot(true);
    connect(&grantTimer_, &QTimer::timeout, this, [this] { releaseGrantButtons(); });
    grantTimer_.start(grantDelayMilliseconds);
}

void AlertDialog::releaseGrantButtons() {
    for (std::size_t index = 0; index < buttons_.size(); ++index)
        if (descriptions_[index].role == toolkit::Alert::ButtonRole::grant)
            buttons_[index]->setEnabled(descriptions_[index].enabled);
}

void AlertDialog::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        for (std::size_t index = 0; index < buttons_.size(); ++index)
            // A button held back or disabled takes no key either.
            if (descriptions_[index].keyEquivalent == "\r" && buttons_[index]->isEnabled()) {
                alert_.respond(index);
                break;
            }
        event->accept();
        return;
    }
    // Escape reaches reject().
    QDialog::keyPressEvent(event);
}

void AlertDialog::reject() {
    if (!finished_)
        alert_.cancel();
}

void AlertDialog::closeEvent(QCloseEvent* event) {
    if (finished_) {
        event->accept();
        return;
    }
    // Closing is the model's way back out; the dialog stays until the model ends the session.
    event->ignore();
    alert_.cancel();
}

} // namespace tessary::desktop
