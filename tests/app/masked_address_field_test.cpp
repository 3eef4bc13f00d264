// The masked address field as a widget (offscreen): what QLineEdit's own setText and clear() put
// in, and addresses longer than a line edit holds by default, stay the address that edits change.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/kit/masked_address_field.h"

using namespace pelmar::app;

namespace {

QString dots(qsizetype count)
{
    return QString(count, QChar(u'\u2022'));
}

} // namespace

// Through a plain QLineEdit pointer, setText and clear() replace the address, which the line shows
// masked; the next keystroke edits that address, not the rendering.
TEST(MaskedAddressField, SetTextAndClearFromOutsideAreTheAddress)
{
    MaskedAddressField field;
    field.show();
    QLineEdit *line = &field;
    QSignalSpy edited(&field, &MaskedAddressField::addressEdited);
    struct Step {
        const char *name;
        std::function<void()> act;
        QString address;
        QString shown;
    };
    const Step steps[] = {
        {"typed", [&] { QTest::keyClicks(&field, "mysql://r:ab@h"); }, "mysql://r:ab@h", "mysql://r:" + dots(2) + "@h"},
        {"set from outside", [&] { line->setText("postgres://u:hunter2@db/x"); }, "postgres://u:hunter2@db/x",
         "postgres://u:" + dots(7) + "@db/x"},
        {"typed after it", [&] { QTest::keyClicks(&field, "y"); }, "postgres://u:hunter2@db/xy",
         "postgres://u:" + dots(7) + "@db/xy"},
        {"deleted after it", [&] { QTest::keyClick(&field, Qt::Key_Backspace); }, "postgres://u:hunter2@db/x",
         "postgres://u:" + dots(7) + "@db/x"},
        {"cleared", [&] { line->clear(); }, "", ""},
        {"typed after the clear", [&] { QTest::keyClicks(&field, "m"); }, "m", "m"},
        {"set to a typed password", [&] { line->setText("mysql://root:s3"); }, "mysql://root:s3", "mysql://root:" + dots(2)},
        {"typed into the password", [&] { QTest::keyClicks(&field, "x"); }, "mysql://root:s3x",
         "mysql://root:" + dots(3)},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(field.address(), step.address);
        EXPECT_EQ(field.text(), step.shown);
        EXPECT_EQ(field.rendering(field.address()), field.text());
    }
    // Each keystroke told its address; what came from outside was not an edit of the user's.
    ASSERT_EQ(edited.size(), 14 + 1 + 1 + 1 + 1);
    EXPECT_EQ(edited.last().at(0).toString(), "mysql://root:s3x");
}

// A line edit holds 32,767 characters unless told otherwise: a longer address was cut on every
// rendering, and each edit then met a rendering it was not made on and was refused.
TEST(MaskedAddressField, AnAddressLongerThanALineEditsHoldStaysEditable)
{
    for (const qsizetype length : {qsizetype(32767), qsizetype(40000), qsizetype(200000)}) {
        SCOPED_TRACE(length);
        MaskedAddressField field;
        field.show();
        const QString head = "postgres://u:";
        const QString password(length, u'p');
        const QString tail = "@db.example/app";
        field.setAddress(head + password + tail);
        EXPECT_EQ(field.text(), head + dots(length) + tail);

        field.setCursorPosition(static_cast<int>(field.text().size()));
        QTest::keyClicks(&field, "Z");
        EXPECT_EQ(field.address(), head + password + tail + "Z");
        field.setCursorPosition(static_cast<int>(head.size() + 5));
        QTest::keyClicks(&field, "Q");
        EXPECT_EQ(field.address(), head + password.left(5) + "Q" + password.mid(5) + tail + "Z");
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClick(&field, Qt::Key_End);
        QTest::keyClick(&field, Qt::Key_Backspace);
        EXPECT_EQ(field.address(), head + password + tail);
        EXPECT_FALSE(field.text().contains("ppp"));

        QLineEdit *line = &field;
        line->setText(head + password + tail + "/more");
        EXPECT_EQ(field.address(), head + password + tail + "/more");
        EXPECT_EQ(field.text().size(), field.address().size());
    }
}
