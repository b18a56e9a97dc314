// The main window: its fixed layout, focus order and fields, its menus and the template
// browser, driven the way a user drives them.
#include "frmAbout.h"
#include "frmHistory.h"
#include "frmTallyhost.h"
#include "modStatus.h"
#include "modTallyhost.h"

#include "AddressServer.h"
#include "FileLock.h"
#include "FtpServer.h"
#include "OwnNetwork.h"
#include "ProgramConfig.h"
#include "PublishHistory.h"
#include "Recorders.h"
#include "Shell.h"
#include "TestFiles.h"
#include "Twips.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <cmath>

namespace {

const QString NoTemplate = "Must supply HTML Template file name.";

// A control, its container and its place there in twips.
struct Place {
    QString name;
    QWidget* widget;
    QWidget* in;
    int left, top, width, height;
};

QList<Place> places(frmTallyhost& f) {
    QWidget* client = f.centralWidget();
    return {
        {"Frame2", f.Frame2, client, 0, 120, 4092, 2172},
        {"lblHTMLTemplate", f.lblHTMLTemplate, f.Frame2, 120, 360, 1092, 252},
        {"txtHTMLTemplate", f.txtHTMLTemplate, f.Frame2, 1320, 360, 2292, 285},
        {"comTemplateFile", f.comTemplateFile, f.Frame2, 3600, 360, 372, 372},
        {"Label2", f.Label2, f.Frame2, 120, 720, 1092, 252},
        {"txtIPParseField(0)", f.txtIPParseField[0], f.Frame2, 1320, 720, 2292, 285},
        {"Label3", f.Label3, f.Frame2, 120, 1080, 1092, 252},
        {"txtIPParseField(1)", f.txtIPParseField[1], f.Frame2, 1320, 1080, 2292, 285},
        {"Label4", f.Label4, f.Frame2, 120, 1440, 1092, 252},
        {"txtIPParseField(2)", f.txtIPParseField[2], f.Frame2, 1320, 1440, 2292, 285},
        {"Frame1", f.Frame1, client, 4200, 120, 4095, 2172},
        {"lblUserName(0)", f.lblUserName[0], f.Frame1, 120, 360, 855, 255},
        {"txtFTPSite", f.txtFTPSite, f.Frame1, 1560, 360, 2415, 285},
        {"lblUserName(1)", f.lblUserName[1], f.Frame1, 120, 720, 975, 255},
        {"txtUserName", f.txtUserName, f.Frame1, 1560, 720, 2415, 285},
        {"lblUserName(2)", f.lblUserName[2], f.Frame1, 120, 1080, 975, 255},
        {"txtPassword", f.txtPassword, f.Frame1, 1560, 1080, 2415, 285},
        {"lblUploadFileName", f.lblUploadFileName, f.Frame1, 120, 1440, 1575, 255},
        {"txtUploadFileName", f.txtUploadFileName, f.Frame1, 1560, 1440, 2415, 285},
        {"Label1", f.Label1, f.Frame1, 120, 1800, 1332, 252},
        {"txtUploadDir", f.txtUploadDir, f.Frame1, 1560, 1800, 2415, 285},
        {"comUploadTallyhost", f.comUploadTallyhost, client, 3360, 2400, 1575, 615},
    };
}

QString nameOf(frmTallyhost& form, QWidget* widget) {
    for (const Place& p : places(form))
        if (p.widget == widget)
            return p.name;
    return widget ? QString(widget->metaObject()->className()) : QString("no focus");
}

// Where every control sits in the window.
QList<QRect> placesInWindow(frmTallyhost& form) {
    QList<QRect> out;
    for (const Place& p : places(form))
        out << QRect(p.widget->mapTo(&form, QPoint(0, 0)), p.widget->size());
    for (QWidget* row : std::initializer_list<QWidget*>{form.lblStatus, form.cmdCancel})
        out << QRect(row->mapTo(&form, QPoint(0, 0)), row->size());
    return out;
}

// Opens a menu from the menu bar and clicks one of its items.
bool choose(QMenuBar* bar, QMenu* menu, QAction* item) {
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    if (!QTest::qWaitFor([menu] { return menu->isVisible(); }))
        return false;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    return true;
}

// Clicks through the window system, which holds clicks back from a window that a modal one
// blocks.
void clickInWindow(QWidget* widget) {
    QWidget* window = widget->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      widget->mapTo(window, widget->rect().center()));
}

// Widest extent of a one-line text, taking overhanging glyphs into account.
int textWidth(const QFontMetrics& fm, const QString& text) {
    return qMax(fm.horizontalAdvance(text), fm.boundingRect(text).right() + 1);
}

} // namespace

class tst_mainwindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void layoutIsFixed();
    void textsShowWhole();
    void tabVisitsControlsInOrder();
    void screenReaderHearsEachControlByItsCaption();
    void fieldsTakeOnlyWhatTheyShould();
    void menusHoldTheirItems();
    void uploadFromButtonAndMenu();
    void websiteGoesToTheShell();
    void aboutBlocksTheWindow();
    void browserKeepsLastChoice();
    void browserUsesTheFileDialog();
    void browserStartsWhereTheTemplateIs_data();
    void browserStartsWhereTheTemplateIs();
    void keysPressTheFocusedButton_data();
    void keysPressTheFocusedButton();
    void longValuesShowWholeOnHover_data();
    void longValuesShowWholeOnHover();
    void statusLineFollowsTheUpload_data();
    void statusLineFollowsTheUpload();
    void cancelStopsTheUpload_data();
    void cancelStopsTheUpload();
    void historyShowsEveryAttempt_data();
    void historyShowsEveryAttempt();

private:
    // Settings for uploading template.htm as pub/ip.htm to the server, the address from `source`
    // (an Address section's lines).
    void configureUpload(const FtpServer& server, const QString& source);
    QString pageOnServer(const FtpServer& server) const { return server.root() + "/pub/ip.htm"; }
    frmTallyhost& start();
    QString storedTemplate() const;
    QString storedValue(const QString& key) const;

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<MessageRecorder> m_messages;
};

void tst_mainwindow::init() {
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_config->path());
    m_messages = std::make_unique<MessageRecorder>();
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_config->filePath("state")));
    QVERIFY(QDir(m_config->path()).mkpath("win/temp"));
    qputenv("windir", QFile::encodeName(m_config->filePath("win")));
}

void tst_mainwindow::cleanup() {
    if (MainFormLoaded())
        MainForm().deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_messages.reset();
    m_config.reset();
    qunsetenv("windir");
}

frmTallyhost& tst_mainwindow::start() {
    Main();
    frmTallyhost& form = MainForm();
    if (!QTest::qWaitForWindowActive(&form))
        qWarning("the main window did not become active");
    return form;
}

QString tst_mainwindow::storedTemplate() const {
    return storedValue("HTML/HTMLTemplate");
}

QString tst_mainwindow::storedValue(const QString& key) const {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater");
    return settings.value(key, "<none>").toString();
}

void tst_mainwindow::layoutIsFixed() {
    frmTallyhost& form = start();
    QCOMPARE(form.windowTitle(), QString("Vantrell"));
    QVERIFY(!form.windowIcon().isNull());
    QVERIFY(!form.comTemplateFile->icon().isNull());
    QCOMPARE(form.comTemplateFile->text(), QString());
    QCOMPARE(form.windowState(), Qt::WindowNoState);

    // One row more than the controls take: the status row.
    QCOMPARE(form.centralWidget()->geometry(),
             QRect(0, form.menuBar()->height(), Twips(8292), Twips(3444)));
    QCOMPARE(form.centralWidget()->size(), QSize(553, 230));
    QCOMPARE(form.size(), QSize(553, 230 + form.menuBar()->height()));
    QCOMPARE(form.lblStatus->geometry(), QRect(Twips(120), Twips(3108), Twips(8052), Twips(300)));
    QCOMPARE(form.cmdCancel->geometry(), QRect(Twips(7080), Twips(3084), Twips(1092), Twips(345)));
    QVERIFY(form.lblStatus->isVisible());
    QVERIFY(!form.cmdCancel->isVisible()); // only while an upload runs
    for (const Place& p : places(form)) {
        QVERIFY2(p.widget->parentWidget() == p.in, qPrintable(p.name));
        QVERIFY2(p.widget->isVisible(), qPrintable(p.name));
        QCOMPARE(p.widget->geometry(),
                 QRect(Twips(p.left), Twips(p.top), Twips(p.width), Twips(p.height)));
    }

    const QList<QRect> before = placesInWindow(form);
    form.resize(900, 500);
    QTRY_COMPARE(form.size(), QSize(900, 500));
    QCOMPARE(placesInWindow(form), before);
    form.resize(300, 120);
    QTRY_COMPARE(form.size(), QSize(300, 120));
    QCOMPARE(placesInWindow(form), before);
    form.showMaximized();
    QTRY_VERIFY(form.isMaximized());
    QCOMPARE(placesInWindow(form), before);
}

void tst_mainwindow::textsShowWhole() {
    frmTallyhost& form = start();
    for (QLabel* label : form.findChildren<QLabel*>()) {
        // A field placed over the end of a label hides whatever of the text runs under it.
        int visibleRight = label->geometry().right() + 1;
        const auto siblings =
            label->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* sibling : siblings)
            if (!qobject_cast<QLabel*>(sibling) && !sibling->isHidden() &&
                sibling->x() > label->x() && sibling->geometry().intersects(label->geometry()))
                visibleRight = qMin(visibleRight, sibling->x());
        const QFontMetrics fm = label->fontMetrics();
        const QString why = QString("\"%1\" is %2 px wide, %3 px show")
                                .arg(label->text())
                                .arg(textWidth(fm, label->text()))
                                .arg(visibleRight - label->x());
        // At least a pixel between the text and the field, or the text reads as cut.
        QVERIFY2(textWidth(fm, label->text()) < visibleRight - label->x(), qPrintable(why));
        QVERIFY2(fm.height() <= label->height(), qPrintable(label->text()));
    }

    for (QGroupBox* box : {form.Frame1, form.Frame2}) {
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.lineWidth = 1;
        const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        QVERIFY2(textWidth(box->fontMetrics(), box->title()) <= title.width(),
                 qPrintable(box->title()));
        QVERIFY2(box->rect().contains(title), qPrintable(box->title()));
        // The first row of controls starts below the title.
        QVERIFY2(title.bottom() < Twips(360), qPrintable(box->title()));
    }

    QPushButton* button = form.comUploadTallyhost;
    const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    QVERIFY(textWidth(button->fontMetrics(), button->text()) + 2 * frame <= button->width());

    // A field keeps a pixel above and below its line of text inside the frame.
    for (QLineEdit* field : form.findChildren<QLineEdit*>()) {
        QStyleOptionFrame option;
        option.initFrom(field);
        option.lineWidth =
            field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
        const QRect contents =
            field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
        const QMargins margins = field->textMargins();
        QVERIFY2(field->fontMetrics().height() + 2 <=
                     contents.height() - margins.top() - margins.bottom(),
                 qPrintable(QString("%1: text %2 px high, %3 px inside")
                                .arg(nameOf(form, field))
                                .arg(field->fontMetrics().height())
                                .arg(contents.height())));
    }
}

void tst_mainwindow::tabVisitsControlsInOrder() {
    frmTallyhost& form = start();
    QCOMPARE(nameOf(form, QApplication::focusWidget()), QString("txtHTMLTemplate"));

    const QStringList order = {"txtIPParseField(0)", "comUploadTallyhost", "txtFTPSite",
                               "txtUserName",        "txtPassword",        "txtUploadFileName",
                               "comTemplateFile",    "txtUploadDir",       "txtHTMLTemplate"};
    QStringList visited;
    for (qsizetype i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << nameOf(form, QApplication::focusWidget());
    }
    QCOMPARE(visited, order);

    // Shift+Tab walks the same ring backwards.
    visited.clear();
    for (qsizetype i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        visited << nameOf(form, QApplication::focusWidget());
    }
    QStringList backwards(order.rbegin() + 1, order.rend());
    backwards << order.last();
    QCOMPARE(visited, backwards);
}

namespace {

// What a screen reader hears: each field and button in the accessibility tree, by the name it
// is announced with and the label said to name it.
void heard(QAccessibleInterface* node, QStringList& out) {
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child || child->state().invisible)
            continue;
        if (child->role() == QAccessible::EditableText || child->role() == QAccessible::Button) {
            QString entry = child->text(QAccessible::Name);
            // The group around a control names it too, but only as the group.
            for (const auto& [label, relation] : child->relations(QAccessible::Label))
                if (label->role() == QAccessible::StaticText)
                    entry += " / labelled " + label->text(QAccessible::Name);
            out << entry;
        }
        heard(child, out);
    }
}

} // namespace

void tst_mainwindow::screenReaderHearsEachControlByItsCaption() {
    frmTallyhost& form = start();
    QStringList names;
    heard(QAccessible::queryAccessibleInterface(&form), names);
    names.sort();
    QStringList expected = {"Template File / labelled Template File",
                            "Choose Template File",
                            "IP Parse Field / labelled IP Parse Field",
                            "Date Parse / labelled Date Parse",
                            "Time Parse / labelled Time Parse",
                            "FTP Site / labelled FTP Site",
                            "User Name / labelled User Name",
                            "Password / labelled Password",
                            "Upload File Name / labelled Upload File Name",
                            "Upload directory / labelled Upload directory",
                            "Upload IP Address"};
    expected.sort();
    QCOMPARE(names, expected);

    // The status line is heard by what it says now, and says what it is.
    ShowStatus(form, "Connecting to 127.0.0.1");
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(form.lblStatus);
    QCOMPARE(line->text(QAccessible::Name), QString("Connecting to 127.0.0.1"));
    QCOMPARE(line->text(QAccessible::Description), QString("Status"));
}

void tst_mainwindow::fieldsTakeOnlyWhatTheyShould() {
    // A stored text longer than a field takes unless told otherwise.
    const QString longPath = "/srv/" + QString(40000, 'p') + "/page.htm";
    QSettings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater")
        .setValue("HTML/UploadDir", longPath);
    frmTallyhost& form = start();
    QCOMPARE(form.txtUploadDir->text(), longPath);

    // Date and time markers are shown only: greyed, out of reach of clicks and typing.
    QCOMPARE(form.txtIPParseField[1]->text(), QString("%Date%"));
    QCOMPARE(form.txtIPParseField[2]->text(), QString("%Time%"));
    for (int i : {1, 2}) {
        QLineEdit* field = form.txtIPParseField[i];
        QVERIFY(!field->isEnabled());
        clickInWindow(field);
        QCOMPARE(QApplication::focusWidget(), form.txtHTMLTemplate);
        QTest::keyClicks(QApplication::focusWidget(), "x");
    }
    QCOMPARE(form.txtIPParseField[1]->text(), QString("%Date%"));
    QCOMPARE(form.txtIPParseField[2]->text(), QString("%Time%"));
    QCOMPARE(form.txtHTMLTemplate->text(), QString("xx"));

    // The password shows one star a character and keeps what was typed.
    clickInWindow(form.txtPassword);
    QCOMPARE(QApplication::focusWidget(), form.txtPassword);
    QTest::keyClicks(form.txtPassword, "p#s");
    QCOMPARE(form.txtPassword->text(), QString("p#s"));
    QCOMPARE(form.txtPassword->displayText(), QString("***"));
    // An input method would show the typed characters while composing them.
    QVERIFY(!form.txtPassword->testAttribute(Qt::WA_InputMethodEnabled));

    // No default or cancel button: Enter and Esc in a field start and close nothing.
    for (QPushButton* button : form.findChildren<QPushButton*>())
        QVERIFY(!button->isDefault() && !button->autoDefault());
    for (QLineEdit* field : {form.txtFTPSite, form.txtHTMLTemplate})
        for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(field, Qt::Key(key));
    QCOMPARE(m_messages->texts(), QStringList());
    QVERIFY(form.isVisible());

    // "&About" is the one caption with an access key.
    QStringList captions;
    for (QLabel* label : form.findChildren<QLabel*>())
        captions << label->text();
    captions << form.Frame1->title() << form.Frame2->title() << form.comUploadTallyhost->text();
    for (QAction* action : form.findChildren<QAction*>())
        if (action != form.mnuAbout)
            captions << action->text();
    for (const QString& caption : captions)
        QVERIFY2(!caption.contains('&'), qPrintable(caption));

    // Alt with a letter, as menus open elsewhere, types nothing into a field and opens no menu.
    clickInWindow(form.txtFTPSite);
    QTest::keyClicks(form.txtFTPSite, "ftp");
    for (const Qt::Key key : {Qt::Key_F, Qt::Key_H, Qt::Key_A, Qt::Key_U, Qt::Key_5})
        QTest::keyClick(form.txtFTPSite, key, Qt::AltModifier);
    QTest::keyClick(form.txtFTPSite, Qt::Key_F, Qt::AltModifier | Qt::ShiftModifier);
    QTest::keyClick(form.txtFTPSite, Qt::Key_S);
    QCOMPARE(form.txtFTPSite->text(), QString("ftps"));
    QVERIFY(!form.mnuFile->isVisible() && !form.mnuHelp->isVisible());

    // Long texts stay whole when typed and pasted, and are stored whole.
    QTest::keyClick(form.txtUploadDir, Qt::Key_End);
    QTest::keyClicks(form.txtUploadDir, "x");
    QCOMPARE(form.txtUploadDir->text(), longPath + "x");
    const QString pasted = QString(50000, 'q');
    QApplication::clipboard()->setText(pasted);
    form.txtPassword->clear();
    QTest::keyClick(form.txtPassword, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(form.txtPassword->text(), pasted);
    SaveSettings();
    QCOMPARE(storedValue("FTP/FTPSite"), QString("ftps"));
    const QByteArray file = readFile(m_config->filePath("TallyhostUpdater.ini"));
    QVERIFY(file.contains("\nUploadDir=" + (longPath + "x").toUtf8() + '\n'));
    QVERIFY(file.contains("\nPassword=" + pasted.toUtf8() + '\n'));
}

void tst_mainwindow::menusHoldTheirItems() {
    frmTallyhost& form = start();
    QCOMPARE(form.menuBar()->actions(),
             QList<QAction*>({form.mnuFile->menuAction(), form.mnuTools->menuAction(),
                              form.mnuHelp->menuAction()}));
    QCOMPARE(form.mnuFile->title(), QString("File"));
    QCOMPARE(form.mnuTools->title(), QString("Tools"));
    QCOMPARE(form.mnuHelp->title(), QString("Help"));
    QCOMPARE(form.mnuFile->actions(), QList<QAction*>({form.mnuUploadTallyhost, form.mnuExit}));
    QCOMPARE(form.mnuTools->actions(), QList<QAction*>({form.mnuOptions, form.mnuHistory}));
    QCOMPARE(form.mnuHelp->actions(), QList<QAction*>({form.mnuWebsite, form.mnuAbout}));
    const QStringList texts = {form.mnuUploadTallyhost->text(), form.mnuExit->text(),
                               form.mnuOptions->text(),         form.mnuHistory->text(),
                               form.mnuWebsite->text(),         form.mnuAbout->text()};
    QCOMPARE(texts, QStringList({"Upload IP Address", "Exit", "Options...", "History...", "Website",
                                 "&About"}));
    for (QAction* item : form.findChildren<QAction*>()) {
        QVERIFY2(item->shortcuts().isEmpty(), qPrintable(item->text()));
        QVERIFY2(!item->isSeparator(), qPrintable(item->text()));
    }
}

void tst_mainwindow::uploadFromButtonAndMenu() {
    frmTallyhost& form = start();
    clickInWindow(form.comUploadTallyhost);
    QCOMPARE(m_messages->texts(), QStringList{NoTemplate});
    QVERIFY(choose(form.menuBar(), form.mnuFile, form.mnuUploadTallyhost));
    QCOMPARE(m_messages->texts(), QStringList({NoTemplate, NoTemplate}));
    for (const platform::Message& m : m_messages->messages)
        QCOMPARE(m.title, QString("TallyhostUpdater"));
}

void tst_mainwindow::websiteGoesToTheShell() {
    frmTallyhost& form = start();
    QList<QStringList> requests;
    const auto previous =
        platform::shell::SetHandler([&](const QString& op, const QString& file,
                                        const QString& params, const QString& dir, int show) {
            requests.append({op, file, params, dir, QString::number(show)});
        });
    const bool chosen = choose(form.menuBar(), form.mnuHelp, form.mnuWebsite);
    platform::shell::SetHandler(previous);
    QVERIFY(chosen);

    const QString website = QString::fromLatin1(ProductWebsite);
    QCOMPARE(requests, QList<QStringList>({{"Open", website, "0", "0", "1"}}));
    if (website.contains("example.org"))
        QCOMPARE(website.size(), 50);
    QCOMPARE(m_messages->texts(), QStringList());
}

void tst_mainwindow::aboutBlocksTheWindow() {
    frmTallyhost& form = start();
    // Away from where the screen would centre a box of its own.
    form.move(20, 30);
    QWidget* shown = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    bool wasActive = false;
    QPoint offCentre;

    // Should the box stay open, this ends its showing so that the test fails, not hangs.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &form, [&] { form.About()->done(-1); });
    QTimer::singleShot(0, &form, [&] {
        guard.start(5000);
        if (!QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }))
            return;
        shown = QApplication::activeModalWidget();
        modality = shown->windowModality();
        wasActive = QTest::qWaitForWindowActive(shown);
        offCentre = shown->frameGeometry().center() - form.frameGeometry().center();
        clickInWindow(form.comUploadTallyhost);
        clickInWindow(form.comTemplateFile);
        if (auto* box = qobject_cast<frmAbout*>(shown))
            QTest::mouseClick(box->cmdOK, Qt::LeftButton);
    });
    int browsed = 0;
    form.CommonDialog1.setChooser([&](QWidget*) {
        ++browsed;
        return QString();
    });
    QVERIFY(choose(form.menuBar(), form.mnuHelp, form.mnuAbout));
    guard.stop();

    QCOMPARE(shown, form.About());
    QCOMPARE(modality, Qt::ApplicationModal);
    QVERIFY(wasActive);
    // Centred over the window it belongs to, not wherever the window system puts a new one.
    QVERIFY2(offCentre.manhattanLength() <= 4,
             qPrintable(QString("%1, %2 px off centre").arg(offCentre.x()).arg(offCentre.y())));
    QVERIFY(!form.About()->isVisible());
    // The clicks on the main window while the box was open went nowhere.
    QCOMPARE(m_messages->texts(), QStringList());
    QCOMPARE(browsed, 0);
}

void tst_mainwindow::browserKeepsLastChoice() {
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater");
        settings.setValue("HTML/HTMLTemplate", "/srv/www/old.htm");
    }
    frmTallyhost& form = start();
    QCOMPARE(form.txtHTMLTemplate->text(), QString("/srv/www/old.htm"));

    QStringList answers;
    QList<QWidget*> owners;
    form.CommonDialog1.setChooser([&](QWidget* owner) {
        owners << owner;
        return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    const auto browse = [&](const QString& answer) {
        answers = {answer};
        clickInWindow(form.comTemplateFile);
    };

    browse(QString()); // cancelled before anything was ever chosen
    QCOMPARE(form.txtHTMLTemplate->text(), QString("/srv/www/old.htm"));

    const QString chosen = m_config->filePath("Web pages/Vorlage ä.htm");
    browse(chosen);
    QCOMPARE(form.txtHTMLTemplate->text(), chosen);
    QCOMPARE(storedTemplate(), QString("/srv/www/old.htm"));

    // A hand edit, then a cancelled browse: the path chosen last comes back.
    clickInWindow(form.txtHTMLTemplate);
    QTest::keyClick(form.txtHTMLTemplate, Qt::Key_End);
    QTest::keyClicks(form.txtHTMLTemplate, "l");
    QCOMPARE(form.txtHTMLTemplate->text(), chosen + "l");
    browse(QString());
    QCOMPARE(form.txtHTMLTemplate->text(), chosen);
    QCOMPARE(owners, QList<QWidget*>(3, &form));
    QCOMPARE(storedTemplate(), QString("/srv/www/old.htm"));
    QCOMPARE(m_messages->texts(), QStringList());

    // The path is stored with the other fields by the next upload...
    clickInWindow(form.comUploadTallyhost);
    QCOMPARE(m_messages->texts(), QStringList{"Must supply FTP Site to upload ip address."});
    QCOMPARE(storedTemplate(), chosen);

    // ... or by File > Exit.
    const QString next = m_config->filePath("next.htm");
    browse(next);
    QCOMPARE(storedTemplate(), chosen);
    EndRecorder ends;
    QVERIFY(choose(form.menuBar(), form.mnuFile, form.mnuExit));
    QCOMPARE(ends.statuses, QList<int>{0});
    QCOMPARE(storedTemplate(), next);
}

void tst_mainwindow::browserUsesTheFileDialog() {
    frmTallyhost& form = start();
    const QString file = m_config->filePath("page template.htm");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    for (bool accept : {true, false}) {
        QWidget* owner = nullptr;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &form, [] {
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        });
        QTimer::singleShot(0, &form, [&] {
            guard.start(10000);
            if (!QTest::qWaitFor(
                    [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }))
                return;
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            owner = dialog->parentWidget();
            if (accept) {
                dialog->selectFile(file);
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        clickInWindow(form.comTemplateFile);
        guard.stop();
        QCOMPARE(owner, &form);
        QCOMPARE(form.txtHTMLTemplate->text(), QDir::toNativeSeparators(file));
    }
}

void tst_mainwindow::browserStartsWhereTheTemplateIs_data() {
    QTest::addColumn<QString>("templatePath"); // under the test's folder, "" for none
    QTest::addColumn<QString>("startFolder");  // likewise; "~" for the home folder
    QTest::newRow("template in a folder") << "web/ip.htm"
                                          << "web";
    QTest::newRow("template not there, its folder is") << "web/gone.htm"
                                                       << "web";
    QTest::newRow("folder not there") << "gone/ip.htm"
                                      << "~";
    QTest::newRow("no template") << ""
                                 << "~";
}

void tst_mainwindow::browserStartsWhereTheTemplateIs() {
    QFETCH(QString, templatePath);
    QFETCH(QString, startFolder);
    QVERIFY(QDir(m_config->path()).mkpath("web"));
    writeFile(m_config->filePath("web/ip.htm"), "<p>%Tallyhost%</p>");
    const auto underTest = [&](const QString& path) {
        return path.isEmpty() ? path : m_config->filePath(path);
    };
    QSettings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater")
        .setValue("HTML/HTMLTemplate", underTest(templatePath));
    frmTallyhost& form = start();

    QString title;
    QString folder;
    QStringList filters;
    QString filter;
    QTimer::singleShot(0, &form, [&] {
        if (!QTest::qWaitFor(
                [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }))
            return;
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        title = dialog->windowTitle();
        folder = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        filter = dialog->selectedNameFilter();
        dialog->reject();
    });
    clickInWindow(form.comTemplateFile);

    QCOMPARE(title, QString("Choose Template File"));
    QCOMPARE(folder, startFolder == "~" ? QDir::homePath() : underTest(startFolder));
    QCOMPARE(filters, QStringList({"HTML files (*.htm *.html)", "All files (*)"}));
    QCOMPARE(filter, QString("HTML files (*.htm *.html)"));
    // Cancelled: the field keeps what it held.
    QCOMPARE(form.txtHTMLTemplate->text(), underTest(templatePath));
}

void tst_mainwindow::keysPressTheFocusedButton_data() {
    QTest::addColumn<bool>("upload"); // else the folder button
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("presses");
    QTest::newRow("upload, Enter") << true << int(Qt::Key_Return) << 1;
    QTest::newRow("upload, keypad Enter") << true << int(Qt::Key_Enter) << 1;
    QTest::newRow("upload, Space") << true << int(Qt::Key_Space) << 1;
    QTest::newRow("upload, Esc") << true << int(Qt::Key_Escape) << 0;
    QTest::newRow("folder, Enter") << false << int(Qt::Key_Return) << 1;
    QTest::newRow("folder, Space") << false << int(Qt::Key_Space) << 1;
}

void tst_mainwindow::keysPressTheFocusedButton() {
    QFETCH(bool, upload);
    QFETCH(int, key);
    QFETCH(int, presses);
    frmTallyhost& form = start();
    int browsed = 0;
    form.CommonDialog1.setChooser([&](QWidget*) {
        ++browsed;
        return QString();
    });
    QPushButton* button = upload ? form.comUploadTallyhost : form.comTemplateFile;
    // Reached from the keyboard, as someone without a mouse reaches it.
    while (QApplication::focusWidget() != button)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(button, Qt::Key(key));

    QCOMPARE(m_messages->texts().size(), upload ? presses : 0);
    if (upload && presses)
        QCOMPARE(m_messages->texts().first(), NoTemplate);
    QCOMPARE(browsed, upload ? 0 : presses);
}

void tst_mainwindow::longValuesShowWholeOnHover_data() {
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("tip");
    const QString longSite = "ftps://" + QString(80, 'w') + ".example.org:990";
    QTest::newRow("long site") << longSite << longSite;
    QTest::newRow("short site") << "ftp.example.org"
                                << "";
}

void tst_mainwindow::longValuesShowWholeOnHover() {
    QFETCH(QString, site);
    QFETCH(QString, tip);
    const QString longTemplate = m_config->filePath(QString(60, 'd') + "/ip-template.htm");
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater");
        settings.setValue("FTP/FTPSite", site);
        settings.setValue("FTP/Password", site);
        settings.setValue("HTML/HTMLTemplate", longTemplate);
    }
    frmTallyhost& form = start();
    const auto hover = [](QLineEdit* field) {
        const QPoint at = field->rect().center();
        QHelpEvent event(QEvent::ToolTip, at, field->mapToGlobal(at));
        QApplication::sendEvent(field, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // A password never shows, however long.
    QCOMPARE(hover(form.txtPassword), QString());
    QCOMPARE(hover(form.txtFTPSite), tip);
    QCOMPARE(hover(form.txtHTMLTemplate), longTemplate);
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
}

void tst_mainwindow::configureUpload(const FtpServer& server, const QString& source) {
    QVERIFY(QDir(server.root()).mkpath("pub"));
    QVERIFY(writeFile(m_config->filePath("template.htm"), "<p>%Tallyhost%</p>\n"));
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater");
    settings.setValue("FTP/FTPSite", server.url().mid(6));
    settings.setValue("FTP/UserName", server.user());
    settings.setValue("FTP/Password", server.password());
    settings.setValue("FTP/UploadFileName", "ip.htm");
    settings.setValue("HTML/HTMLTemplate", m_config->filePath("template.htm"));
    settings.setValue("HTML/IPParseField", "%Tallyhost%");
    settings.setValue("HTML/UploadDir", "pub");
    for (const QString& line : source.split('\n'))
        settings.setValue("Address/" + line.section('=', 0, 0), line.section('=', 1));
}

void tst_mainwindow::statusLineFollowsTheUpload_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("unreachable");
    // The server overwrites the page but takes no new file beside it: the success says the
    // page went the plain way, on the line, in its box and in the history.
    QTest::addColumn<bool>("overwriteOnly");
    QTest::newRow("web service") << "Source=web\nWebURL=say/203.0.113.7"
                                 << "203.0.113.7" << false << false;
    // In a network of its own the machine has nothing but its loopback address.
    QTest::newRow("this machine") << "Source=local"
                                  << "127.0.0.1" << true << false;
    QTest::newRow("overwritten in place") << "Source=web\nWebURL=say/203.0.113.7"
                                          << "203.0.113.7" << false << true;
}

// The status line names each stage while the button is out of reach, then what went where.
void tst_mainwindow::statusLineFollowsTheUpload() {
    QFETCH(QString, source);
    QFETCH(QString, address);
    QFETCH(bool, unreachable);
    QFETCH(bool, overwriteOnly);
    if (unreachable && RanInOwnNetwork())
        return;
    // Every reply takes a while, so that every stage stays on the line for a moment.
    FtpServer server;
    QVERIFY2(server.start(
                 {.replyDelay = std::chrono::milliseconds(300), .refuseNewFiles = overwriteOnly}),
             qPrintable(server.errorString()));
    AddressServer web;
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    configureUpload(server, source.replace("say/", web.url("say/")));
    if (overwriteOnly)
        QVERIFY(writeFile(pageOnServer(server), "old\n"));
    frmTallyhost& form = start();

    QStringList seen;
    bool buttonLive = false;
    bool cancelShown = true;
    bool cancelLiveWhileReplacing = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &form, [&] {
        if (seen.isEmpty() || seen.last() != form.lblStatus->text())
            seen << form.lblStatus->text();
        if (seen.last().startsWith("Uploading")) {
            buttonLive = buttonLive || form.comUploadTallyhost->isEnabled() ||
                         form.mnuUploadTallyhost->isEnabled();
            cancelShown = cancelShown && form.cmdCancel->isVisible();
        }
        // Cut between its renames, the server could be left without a page.
        if (seen.last() == "Replacing the page")
            cancelLiveWhileReplacing = cancelLiveWhileReplacing || form.cmdCancel->isEnabled();
    });
    watch.start(5);
    clickInWindow(form.comUploadTallyhost);
    watch.stop();

    const QString host = server.url().mid(6);
    QVERIFY2(seen.contains("Connecting to " + host), qPrintable(seen.join(" | ")));
    QVERIFY2(seen.contains("Uploading ip.htm 0 %"), qPrintable(seen.join(" | ")));
    QVERIFY2(seen.contains("Replacing the page"), qPrintable(seen.join(" | ")));
    QVERIFY(!buttonLive);
    QVERIFY(cancelShown);
    QVERIFY(!cancelLiveWhileReplacing);
    const QString overwritten = "The page was overwritten in place, without the safe replace, as "
                                "the server would not take it under a name of its own first (553 "
                                "Could not create file.).";
    QCOMPARE(m_messages->texts(), QStringList{"File successfully loaded." +
                                              (overwriteOnly ? "\n\n" + overwritten : QString())});
    QVERIFY(form.comUploadTallyhost->isEnabled() && form.mnuUploadTallyhost->isEnabled());
    QVERIFY(!form.cmdCancel->isVisible());
    QCOMPARE(readFile(pageOnServer(server)), "<p>" + address.toUtf8() + "</p>\r\n");

    const QString line = form.lblStatus->text();
    // Where the page went gives way to the rest when the line is short of room; the tool tip
    // then has it whole.
    const QString whole =
        line.contains(QChar(0x2026)) ? form.lblStatus->toolTip().section('\n', 0, 0) : line;
    const QString published = "Published " + address + " to " + host + "/pub/ip.htm at ";
    QVERIFY2(whole.startsWith(published), qPrintable(line));
    QVERIFY2(line.contains("Tools > Options") == unreachable, qPrintable(line));
    if (unreachable)
        QVERIFY2(form.lblStatus->toolTip().contains("loopback"),
                 qPrintable(form.lblStatus->toolTip()));
    QCOMPARE(form.lblStatus->toolTip().contains(overwritten), overwriteOnly);
    QCOMPARE(platform::ReadHistory().constLast().message, overwriteOnly ? overwritten : QString());

    // A failure says why, in one line, after the message has said so.
    QSettings(QSettings::IniFormat, QSettings::UserScope, "TallyhostUpdater")
        .setValue("FTP/Password", "wrong");
    LoadSettings();
    clickInWindow(form.comUploadTallyhost);
    QCOMPARE(m_messages->texts().size(), 2);
    QVERIFY2(form.lblStatus->text().startsWith("Not published at "),
             qPrintable(form.lblStatus->text()));
    QVERIFY(form.lblStatus->text().contains(": Unable to upload file: "));
    const QList<platform::HistoryEntry> history = platform::ReadHistory();
    QCOMPARE(history.size(), 2);
    QCOMPARE(history[0].result, platform::HistoryEntry::Result::Published);
    QCOMPARE(history[1].result, platform::HistoryEntry::Result::Failed);
    QCOMPARE(history[1].message, m_messages->texts().last());
    QCOMPARE(history[1].start, platform::HistoryEntry::Start::Window);
}

void tst_mainwindow::cancelStopsTheUpload_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "button";
    QTest::newRow("Esc") << "Esc";
    QTest::newRow("closing the window") << "close";
    QTest::newRow("closing the window, then not") << "close, no";
    QTest::newRow("File > Exit") << "exit";
    QTest::newRow("while another upload holds the page") << "locked";
    // Web services that never answer, one asked alone, two that must agree.
    QTest::newRow("while the address is looked up") << "address";
    QTest::newRow("while several sources are asked") << "addresses";
}

// However it is stopped, an upload ends at once: the server keeps its page, the page written
// for the upload is gone, and the history says it was cancelled.
void tst_mainwindow::cancelStopsTheUpload() {
    QFETCH(QString, how);
    // The server stops reading early on: the upload would hang until its time-out.
    FtpServer server;
    QVERIFY2(server.start({.stallUploadsAfter = 4096}), qPrintable(server.errorString()));
    AddressServer web;
    if (how.startsWith("address"))
        QVERIFY2(web.start(), qPrintable(web.errorString()));
    const QString silent = web.url("silent");
    configureUpload(server, how == "address"     ? "Source=web\nWebURL=" + silent
                            : how == "addresses" ? "Source=web\nWebURL=" + silent + ' ' + silent
                                                 : QString("Source=local"));
    QVERIFY(writeFile(pageOnServer(server), "old\n"));
    // Larger than what the system's buffers take in before the server reads.
    QVERIFY(writeFile(m_config->filePath("template.htm"), QByteArray(24 << 20, 'x')));
    const QString page = m_config->filePath("win/temp/ip.htm");
    platform::FileLock otherUpload(page + ".lock");
    if (how == "locked")
        QCOMPARE(otherUpload.TryLock(), platform::FileLock::State::Locked);
    frmTallyhost& form = start();

    EndRecorder ended;
    QStringList asked;
    const auto previous = platform::SetQuestionHandler([&](const platform::Message& m) {
        // Each button says what it does, and Enter keeps the upload going.
        asked << m.text + " [" + m.yes + (m.yesIsDefault ? "*" : "") + " | " + m.no +
                     (m.yesIsDefault ? "" : "*") + "]";
        return how != "close, no";
    });
    bool busyShown = false;
    bool stillOpen = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &form, [] { CancelUpload(); });
    // Looks in on the upload while it waits; waiting here instead would hold up its wait.
    QTimer look;
    connect(&look, &QTimer::timeout, &form, [&] {
        const bool reached =
            how == "locked" ? form.lblStatus->text() == "Waiting for another upload of this page"
            : how.startsWith("address")
                ? form.lblStatus->text() == "Finding the public address"
                : server.commands().filter(QRegularExpression("^STOR ")).size() == 1;
        if (!reached)
            return;
        look.stop();
        busyShown = !form.comUploadTallyhost->isEnabled() && form.cmdCancel->isVisible();
        if (how == "Esc") {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (how == "exit") {
            form.mnuExit->trigger();
        } else if (how.startsWith("close")) {
            form.close();
            stillOpen = form.isVisible() && form.cmdCancel->isVisible();
            if (how == "close, no")
                clickInWindow(form.cmdCancel);
        } else {
            clickInWindow(form.cmdCancel);
        }
    });
    look.start(10);
    guard.start(60000);
    clickInWindow(form.comUploadTallyhost);
    guard.stop();
    platform::SetQuestionHandler(previous);

    QVERIFY(busyShown);
    QCOMPARE(m_messages->texts(), QStringList());
    QCOMPARE(readFile(pageOnServer(server)), QByteArray("old\n"));
    QVERIFY(!QFile::exists(page));
    const QList<platform::HistoryEntry> history = platform::ReadHistory();
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].result, platform::HistoryEntry::Result::Cancelled);
    if (how == "exit") {
        QCOMPARE(asked, QStringList{"An upload is still running. Stop it and close Vantrell? "
                                    "[Stop the upload | Keep uploading*]"});
        QCOMPARE(ended.statuses, QList<int>{0});
        return;
    }
    QVERIFY2(form.lblStatus->text().startsWith("Cancelled at ") &&
                 form.lblStatus->text().endsWith(": the page on the server is as it was"),
             qPrintable(form.lblStatus->text()));
    QVERIFY(form.comUploadTallyhost->isEnabled());
    QVERIFY(!form.cmdCancel->isVisible());
    if (how.startsWith("close")) {
        QCOMPARE(asked, QStringList{"An upload is still running. Stop it and close Vantrell? "
                                    "[Stop the upload | Keep uploading*]"});
        QCOMPARE(stillOpen, how == "close, no");
        QCOMPARE(form.isVisible(), how == "close, no");
    }
    if (how == "locked" || how.startsWith("address"))
        QCOMPARE(server.connectionCount(), 0);
    // Once nothing runs, Esc is no key of the window's and closing asks nothing.
    if (form.isVisible()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(platform::ReadHistory().size(), 1);
        form.close();
        QVERIFY(!form.isVisible());
        QCOMPARE(asked.size(), how == "close, no" ? 1 : 0);
    }
}

// Tools > History... lists every attempt kept, newest first, failures marked, and never a login.
namespace {

// Contrast ratio of two colours, as the accessibility guidelines measure it.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

} // namespace

void tst_mainwindow::historyShowsEveryAttempt_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void tst_mainwindow::historyShowsEveryAttempt() {
    QFETCH(bool, dark);
    const QPalette before = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    if (dark) {
        QPalette night;
        night.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        night.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        night.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        night.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
        night.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
        QApplication::setPalette(night);
    }
    using platform::HistoryEntry;
    const QString refused = "Unable to upload file: " +
                            QString("the server refused the login "
                                    "for this user; ")
                                .repeated(12) +
                            "the end.";
    const QDateTime yesterday = QDateTime::currentDateTimeUtc().addDays(-1);
    const HistoryEntry kept[] = {
        {yesterday,
         HistoryEntry::Start::Schedule,
         "203.0.113.7",
         "web",
         "ftp://alex:pa55@ftp.example.org",
         "/www/",
         "index.htm",
         HistoryEntry::Result::Published,
         {}},
        {yesterday.addSecs(60), HistoryEntry::Start::Schedule, "203.0.113.7", "web",
         "ftp.example.org", "www", "index.htm", HistoryEntry::Result::Failed, refused},
        {yesterday.addSecs(120),
         HistoryEntry::Start::Window,
         {},
         "web",
         "sftp://ftp.example.org",
         {},
         "index.htm",
         HistoryEntry::Result::Cancelled,
         "Cancelled"},
    };
    for (const HistoryEntry& e : kept)
        QVERIFY(platform::AddToHistory(e));
    QFile file(platform::HistoryPath());
    QVERIFY(file.open(QIODevice::Append));
    file.write("{damaged\n");
    file.close();

    frmTallyhost& form = start();
    // The window opens with the last attempt on its status line.
    QVERIFY2(form.lblStatus->text().startsWith("Cancelled at "),
             qPrintable(form.lblStatus->text()));

    QList<QStringList> rows;
    QList<bool> marked;
    QList<double> contrasts;
    QString newest, details;
    bool detailsFit = false;
    QString title;
    QTimer::singleShot(0, &form, [&] {
        if (!QTest::qWaitFor(
                [] { return qobject_cast<frmHistory*>(QApplication::activeModalWidget()); }))
            return;
        auto* dialog = qobject_cast<frmHistory*>(QApplication::activeModalWidget());
        title = dialog->windowTitle();
        QTreeWidget* list = dialog->lstHistory;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList row;
            for (int c = 0; c < list->columnCount(); ++c)
                row << list->topLevelItem(i)->text(c);
            rows << row;
            const QTreeWidgetItem* item = list->topLevelItem(i);
            marked << !item->icon(2).isNull();
            const QVariant brush = item->data(2, Qt::ForegroundRole);
            const QColor ink = brush.isValid() ? brush.value<QBrush>().color()
                                               : list->palette().color(QPalette::Text);
            for (QPalette::ColorRole row : {QPalette::Base, QPalette::AlternateBase})
                contrasts << contrast(ink, list->palette().color(row));
        }
        // The message of the row at hand is all there, over as many lines as it takes.
        newest = dialog->lblDetails->text();
        list->setCurrentItem(list->topLevelItem(1));
        details = dialog->lblDetails->text();
        QLabel* line = dialog->lblDetails;
        detailsFit = QTest::qWaitFor([line] {
            return line->isVisible() && line->height() >= line->heightForWidth(line->width());
        });
        QTest::mouseClick(dialog->cmdClose, Qt::LeftButton);
    });
    QVERIFY(choose(form.menuBar(), form.mnuTools, form.mnuHistory));
    QCOMPARE(title, QString("History"));
    QCOMPARE(rows.size(), 3);
    const auto withoutWhen = [](QStringList row) {
        row.removeFirst();
        return row;
    };
    QCOMPARE(withoutWhen(rows[0]), QStringList({"Window", "Cancelled", "", "web",
                                                "sftp://ftp.example.org/index.htm", "Cancelled"}));
    QCOMPARE(withoutWhen(rows[1]), QStringList({"Schedule", "Failed", "203.0.113.7", "web",
                                                "ftp.example.org/www/index.htm", refused}));
    QCOMPARE(withoutWhen(rows[2]), QStringList({"Schedule", "Published", "203.0.113.7", "web",
                                                "ftp.example.org/www/index.htm", ""}));
    QCOMPARE(marked, QList<bool>({true, true, false}));
    for (double ratio : contrasts)
        QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
    QCOMPARE(newest, QString("Cancelled"));
    QCOMPARE(details, refused);
    QVERIFY(detailsFit);
    QCOMPARE(rows[2][0], QLocale().toString(yesterday.toLocalTime(), QLocale::ShortFormat));
    QVERIFY(!readFile(platform::HistoryPath()).contains("pa55"));
    QVERIFY(!readFile(platform::HistoryPath()).contains("alex"));
}

QTEST_MAIN(tst_mainwindow)
#include "tst_mainwindow.moc"
