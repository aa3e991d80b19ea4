// Appending pages as incremental updates, and every refusal leaving the file as
// it was.
#include <gtest/gtest.h>
#include <nettle/aes.h>

#include <cstring>
#include <functional>
#include <regex>

#include "core/platform_test_controls.h"
#include "security/md5.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The two identifiers of the last trailer.
std::pair<std::string, std::string> identifiers(const std::string& pdf) {
    // The search runs from the end because every update adds a trailer of its own. With a match at
    // 100, the first 32 digits start at 106 and the second 32 at 140, past the "><" between them.
    // Without a match both strings are empty.
    const size_t at = pdf.rfind("/ID [<");
    if (at == std::string::npos) return {};
    return {pdf.substr(at + 6, 32), pdf.substr(at + 40, 32)};
}

// The digits after the last "startxref" up to the next carriage return, which is the offset the
// newest update chains from. The file must have that keyword.
std::string last_startxref(const std::string& pdf) {
    const size_t at = pdf.rfind("startxref\r");
    return pdf.substr(at + 10, pdf.find('\r', at + 10) - at - 10);
}

// One file in a temporary directory of its own, exported to again and again: the first export
// creates it and later ones append. Errors and faults left by an earlier test are dropped first,
// and at the end no handle may still be open, which covers the refused exports as well.
class Append : public ::testing::Test {
protected:
    void SetUp() override {
        host::take_errors();
        host::clear_faults();
    }
    void TearDown() override { EXPECT_EQ(host::open_handle_count(), 0u); }

    host::ExportRun add_page(TestImage& image, const host::Options* options = nullptr) {
        return export_image(plugin(), path, image, options, 4);
    }
    // Declared before path, whose initializer calls it; members are initialized in the order they
    // are declared.
    TempDir dir;
    std::string path = dir.file("doc.pdf");
};

// Three pages go into one file. The second update is compared byte for byte with the expected
// objects, cross-reference section and trailer, the third only where its numbers move on, and then
// outside readers must find three pages with the original pixels.
TEST_F(Append, PagesAreAddedAsUpdates) {
    host::Options flate;
    flate.text("PDF_COMPRESS", "FLATE");
    TestImage first = random_image(20, 10, 8, 256, 1);
    ASSERT_EQ(add_page(first).endResult, VRXDL_DONE);
    const std::string one = read_file(path);

    TestImage second = random_image(9, 30, 24, 0, 2);
    const host::ExportRun run = add_page(second, &flate);
    ASSERT_EQ(run.endResult, VRXDL_DONE);
    EXPECT_TRUE(host::take_errors().empty());
    const std::string two = read_file(path);
    EXPECT_EQ(run.fileLength, two.size());
    // An incremental update leaves the earlier revision as an exact prefix. The offsets in the old
    // cross-reference table stay right only because of that.
    ASSERT_EQ(two.compare(0, one.size(), one), 0) << "the update only adds bytes";
    const std::string update = two.substr(one.size());
    // The update opens with the page tree node, written again under its old number 3 with the new
    // page among its kids. Its offset is therefore the old file's size, which the cross-reference
    // section below relies on.
    EXPECT_EQ(update.substr(0, 54), "3 0 obj\r<<\r/Type /Pages\r/Kids [4 0 R 11 0 R ]\r/Count 2");
    EXPECT_NE(update.find("11 0 obj\r<<\r/Type /Page\r/Parent 3 0 R\r"), std::string::npos);
    EXPECT_NE(update.find("/XObject << /Im0 14 0 R >>\r/ProcSet 13 0 R \r>>\r/Contents [12 0 R]"),
              std::string::npos);
    EXPECT_NE(update.find("/Length 15 0 R\r"), std::string::npos);
    EXPECT_NE(update.find("16 0 obj\r0\rendobj\r"), std::string::npos);
    // Offsets are padded to ten digits: a first file of 1234 bytes gives "0000001234". Only the
    // changed object 3 and the six new objects from 11 on are listed, so the highest number is 16
    // and /Size becomes 17.
    const std::string section = "xref\r0 1\r0000000000 65535 f \r3 1\r" +
                                std::string(10 - std::to_string(one.size()).size(), '0') +
                                std::to_string(one.size()) + " 00000 n \r11 6\r";
    EXPECT_NE(update.find(section), std::string::npos) << update.substr(update.find("xref"), 80);
    EXPECT_NE(update.find("/Size 17\r/Root 2 0 R\r/ID [<"), std::string::npos);
    // The link to the previous cross-reference section is how a reader finds the objects this
    // update does not repeat.
    EXPECT_NE(update.find("/Prev " + last_startxref(one) + "\r>>\r"), std::string::npos);
    EXPECT_EQ(update.find("/Info"), std::string::npos);
    // The first identifier names the document and stays; the second names the revision and must
    // change.
    EXPECT_EQ(identifiers(two).first, identifiers(one).first);
    EXPECT_NE(identifiers(two).second, identifiers(one).second);

    TestImage third = random_image(7, 7, 1, 2, 3);
    ASSERT_EQ(add_page(third).endResult, VRXDL_DONE);
    const std::string three = read_file(path);
    // Searching from two.size() on keeps text of the earlier revisions from matching. The new page
    // takes the number after the old /Size, 17 + 1 = 18, and its objects run to 23, hence /Size
    // 24.
    EXPECT_NE(three.find("/Kids [4 0 R 11 0 R 18 0 R ]\r/Count 3", two.size()), std::string::npos);
    EXPECT_NE(three.find("/Size 24\r", two.size()), std::string::npos);
    EXPECT_EQ(identifiers(three).first, identifiers(one).first);
    EXPECT_EQ(three.substr(0, 9), "%PDF-1.3\r");

    const CommandResult check = run_command("qpdf --check '" + path + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    const CommandResult info = run_command("pdfinfo '" + path + "'");
    EXPECT_NE(info.output.find("Pages:           3"), std::string::npos) << info.output;
    TestImage* pages[] = {&first, &second, &third};
    // Pages are extracted one at a time, so the image of page N is number 000 under its own
    // prefix. pdfimages writes one-bit images as PBM and the others here as PPM.
    for (int page = 0; page < 3; ++page) {
        const std::string prefix = dir.file("p" + std::to_string(page));
        ASSERT_EQ(run_command("pdfimages -f " + std::to_string(page + 1) + " -l " +
                              std::to_string(page + 1) + " '" + path + "' '" + prefix + "'")
                      .status,
                  0);
        PnmImage pnm;
        const bool bilevel = pages[page]->bits == 1;
        ASSERT_TRUE(read_pnm(prefix + (bilevel ? "-000.pbm" : "-000.ppm"), pnm));
        // Compared as a truth value, so a mismatch reports the page and not a dump of all samples.
        EXPECT_TRUE(rgb_samples(pnm) == pages[page]->expectedRgb) << "page " << page + 1;
    }
}

// Five kinds of page, each used twice, go into one file per encryption strength. Two independent
// readers then decode all ten pages, which shows that neither a change of coding nor encryption
// disturbs the pages appended before.
TEST_F(Append, TenPagesOfMixedDepthsCodingsAndStrengths) {
    // The depth and coding of one page; the page number modulo five picks the entry.
    struct Page {
        uint16_t bits;
        const char* compress;  // null: the depth's default (G4 for 1 bit, DCT for 24)
    };
    const Page kinds[] = {
        {1, nullptr}, {4, "LZWDecode"}, {8, "FLATE"}, {24, nullptr}, {24, "LZWDecode"}};
    // The cast gives the null entry the same type as the strings; a bare nullptr would keep the
    // list's type from being deduced.
    for (const char* strength :
         {static_cast<const char*>(nullptr), "ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
        SCOPED_TRACE(strength ? strength : "plain");
        // Each strength needs a new file, as a page with other encryption than the file's is
        // refused.
        unlink(path.c_str());
        std::vector<TestImage> pages;
        std::vector<bool> lossy;
        for (int page = 0; page < 10; ++page) {
            const Page& kind = kinds[page % 5];
            host::Options options;
            // The passwords are repeated for every page, because an append must present those the
            // file was made with.
            if (strength) options.text(strength, "owner").text("ENCRYPT_USER", "user");
            if (kind.compress) options.text("PDF_COMPRESS", kind.compress);
            const uint16_t bits = kind.bits;
            // Width and height grow with the page, so pages that were swapped would show. The
            // palette has 2, 16 or 256 colours for 1, 4 or 8 bits and none for 24.
            pages.push_back(random_image(9 + page, 5 + page, bits,
                                         bits == 24 ? 0 : (bits == 1 ? 2 : (1u << bits)),
                                         page + 10u));
            lossy.push_back(bits == 24 && kind.compress == nullptr);
            if (lossy.back()) {
                // Smooth content for the DCT pages.
                TestImage& image = pages.back();
                // The bytes climb from 60 to 156 and start over. The random pixels they replace
                // would suffer far more from lossy coding than the tolerance below allows.
                for (size_t i = 0; i < image.topDown.size(); ++i)
                    image.topDown[i] = static_cast<uint8_t>(i % 97 + 60);
                // The expected samples were made from the random pixels and have to follow the new
                // content.
                compute_expected_rgb(image);
            }
            const host::ExportRun run = add_page(pages.back(), &options);
            ASSERT_EQ(run.endResult, VRXDL_DONE) << "page " << page + 1;
        }
        EXPECT_TRUE(host::take_errors().empty());
        const std::string password = strength ? " --password=user" : "";
        const CommandResult check = run_command("qpdf --check" + password + " '" + path + "'");
        EXPECT_EQ(check.status, 0) << check.output;
        const CommandResult info = run_command(
            "pdfinfo -l 10" + std::string(strength ? " -upw user" : "") + " '" + path + "'");
        EXPECT_NE(info.output.find("Pages:           10"), std::string::npos) << info.output;
        // The tenth page has index 9, so it is 9 + 9 = 18 wide and 5 + 9 = 14 high, at one point
        // per pixel.
        EXPECT_NE(info.output.find("Page   10 size:  18 x 14 pts"), std::string::npos)
            << info.output;
        const CommandResult listing = run_command(
            "pdfimages -list" + std::string(strength ? " -upw user" : "") + " '" + path + "'");
        // Two heading lines and one line for each of the ten images.
        EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'), 12)
            << listing.output;
        // At 72 dots per inch a point is one pixel, and without antialiasing edges are not
        // blended, so the drawing can be compared with the source sample by sample.
        const CommandResult drawn =
            run_command("mutool draw -q" + std::string(strength ? " -p user" : "") +
                        " -r 72 -A 0 -o '" + dir.file("page%d.ppm") + "' '" + path + "'");
        ASSERT_EQ(drawn.status, 0) << drawn.output;
        // Used for both readers. Lossless pages must match exactly, lossy ones within a mean
        // difference of 8 per sample. The sizes are asserted first because the loop indexes both
        // vectors; a failed assertion leaves only this lambda.
        const auto expect_page = [&](const std::vector<uint8_t>& decoded, size_t page,
                                     const char* reader) {
            SCOPED_TRACE(std::string(reader) + ", page " + std::to_string(page + 1));
            const std::vector<uint8_t>& expected = pages[page].expectedRgb;
            ASSERT_EQ(decoded.size(), expected.size());
            if (!lossy[page]) {
                EXPECT_TRUE(decoded == expected);
                return;
            }
            double difference = 0;
            for (size_t i = 0; i < expected.size(); ++i)
                difference += std::abs(decoded[i] - expected[i]);
            EXPECT_LT(difference / static_cast<double>(expected.size()), 8.0);
        };
        for (size_t page = 0; page < 10; ++page) {
            PnmImage pnm;
            ASSERT_TRUE(read_pnm(dir.file("page" + std::to_string(page + 1) + ".ppm"), pnm));
            expect_page(pnm.samples, page, "mupdf");
        }
        const PdfjsImages pdfjs = pdfjs_images(path, strength ? "user" : "");
        ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
        // The count is asserted before the loop below indexes the images.
        ASSERT_EQ(pdfjs.images.size(), 10u);
        for (size_t page = 0; page < 10; ++page)
            expect_page(pdfjs.images[page].samples, page, "pdf.js");
    }
}

// Refusals: codes 1 then 2, the file closed and unchanged.
void expect_refused(Append& test, const std::string& path, const host::Options* options,
                    const std::string& why) {
    SCOPED_TRACE(why);
    // Taken before the export, so the comparison at the end covers the whole file. That the file
    // was also closed is checked when the fixture is torn down.
    const std::string before = read_file(path);
    TestImage image = random_image(4, 4, 8, 256, 9);
    const host::ExportRun run = export_image(plugin(), path, image, options);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(codes(host::take_errors()), (std::vector<int32_t>{VRXDL_ERR_OPEN, VRXDL_ERR_WRITE}));
    EXPECT_EQ(read_file(path), before);
    (void)test;
}

// One sound file is damaged in one way at a time, and every variant must be refused. Each round
// starts again from the sound bytes, so no damage carries over.
TEST_F(Append, FilesThatCannotTakeAPage) {
    TestImage image = random_image(4, 4, 8, 256, 9);
    ASSERT_EQ(add_page(image).endResult, VRXDL_DONE);
    const std::string ours = read_file(path);
    const std::string tail = ours.substr(ours.size() - 200);

    // A description for the failure message and a function that turns the sound file into the
    // damaged one.
    struct Damage {
        const char* why;
        std::function<std::string(std::string)> make;
    };
    // Changes the last occurrence, which for trailer entries is the newest trailer. If the text is
    // not there the file comes back unchanged, takes the page and fails the refusal check, so a
    // stale pattern does not pass unnoticed.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.rfind(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The trailer edits lie behind the cross-reference table, so the offset after startxref still
    // leads to it even where the length changes. That leaves the edited entry as the reason for
    // the refusal.
    const Damage damages[] = {
        {"another producer",
         [](std::string f) {
             // The header "%PDF-1.3" and its carriage return fill bytes 0 to 8, so byte 10 belongs
             // to what follows the version line.
             f[10] = 'x';
             return f;
         }},
        {"version 1.6, which this writer never writes",
         [](std::string f) {
             // Byte 7 is the minor version: 1.3 becomes 1.6.
             f[7] = '6';
             return f;
         }},
        {"fewer than 200 bytes",
         [](std::string f) { return f.substr(0, 15) + f.substr(f.size() - 150); }},
        {"/Size 0", [&](std::string f) { return replace(f, "/Size 10\r", "/Size 0\r\r"); }},
        {"/Size not of this writer",
         [&](std::string f) { return replace(f, "/Size 10\r", "/Size 11\r"); }},
        {"/Size too large",
         [&](std::string f) { return replace(f, "/Size 10\r", "/Size 99999999999\r"); }},
        {"/Size 4000000000",
         [&](std::string f) { return replace(f, "/Size 10\r", "/Size 4000000000\r"); }},
        {"/Size 4", [&](std::string f) { return replace(f, "/Size 10\r", "/Size 4\r\r"); }},
        {"/Size past the object key",
         [&](std::string f) { return replace(f, "/Size 10\r", "/Size 8388603\r"); }},
        {"identifier of 31 digits",
         [&](std::string f) {
             // Moves past the opening bracket to the first digit. Putting the closing bracket at
             // index 31, in place of the last digit, leaves 31.
             const size_t at = f.rfind("/ID [<") + 6;
             f[at + 31] = '>';
             return f;
         }},
        {"truncated tail", [](std::string f) { return f.substr(0, f.size() - 30); }},
        {"no identifier", [&](std::string f) { return replace(f, "/ID [<", "/ID  <"); }},
        {"identifier not hexadecimal",
         [&](std::string f) { return replace(f, "/ID [<", "/ID [<G"); }},
        {"startxref 0",
         [&](std::string f) {
             // Offset 0 lies inside the file but leads to its header and not to a cross-reference
             // table.
             return replace(f, "startxref\r" + last_startxref(f), "startxref\r0");
         }},
        {"no startxref", [&](std::string f) { return replace(f, "startxref\r", "startxreF\r"); }},
        {"a zero byte hides the trailer",
         [&](std::string f) { return replace(f, "/ID [<", std::string("\0ID [<", 6)); }},
        // The last startxref must lead to "xref": an update chained to anything
        // else would be invisible to readers.
        {"cut short into the startxref offset",
         [](std::string f) { return f.substr(0, f.rfind("\r%%EOF") - 1); }},
        {"startxref off by one",
         [&](std::string f) {
             // One byte further on the file reads "ref", so an offset that is merely near must not
             // be accepted.
             const std::string offset = last_startxref(f);
             return replace(f, "startxref\r" + offset,
                            "startxref\r" + std::to_string(std::stoul(offset) + 1));
         }},
        {"startxref past the end",
         [&](std::string f) {
             return replace(f, "startxref\r" + last_startxref(f), "startxref\r999999");
         }},
        {"startxref beyond 31 bits",
         [&](std::string f) {
             // The largest unsigned 32-bit value; taken as a signed 32-bit number it would be -1.
             return replace(f, "startxref\r" + last_startxref(f), "startxref\r4294967295");
         }},
    };
    for (const Damage& damage : damages) {
        write_file(path, damage.make(ours));
        expect_refused(*this, path, nullptr, damage.why);
    }

    // An identifier cut off by the end of the tail must not be read past it.
    std::string cut = ours.substr(0, ours.rfind("/ID [<") + 20);
    while (cut.size() < 400) cut.insert(20, " ");
    // Only 14 of the 32 digits are left, and they are the last bytes of the file. The spaces go in
    // near the front to bring it to 400 bytes, so it is not refused for being too short.
    write_file(path, cut);
    expect_refused(*this, path, nullptr, "identifier at the end");
}

// An append must ask for exactly the encryption the file has: strength, both passwords and
// permissions. Every refusal leaves the file as it was, so the cases can follow one another on the
// same two-page file.
TEST_F(Append, EncryptionMustMatch) {
    host::Options plain;
    host::Options forty;
    forty.text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "user");
    TestImage image = random_image(6, 6, 24, 0, 4);

    ASSERT_EQ(add_page(image).endResult, VRXDL_DONE);
    expect_refused(*this, path, &forty, "unencrypted file, encryption asked for");

    unlink(path.c_str());
    ASSERT_EQ(add_page(image, &forty).endResult, VRXDL_DONE);
    ASSERT_EQ(add_page(image, &forty).endResult, VRXDL_DONE) << "same options append";
    expect_refused(*this, path, &plain, "encrypted file, no encryption asked for");
    host::Options strength;
    strength.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user");
    expect_refused(*this, path, &strength, "other strength");
    host::Options user;
    user.text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "other");
    expect_refused(*this, path, &user, "other user password");
    host::Options owner;
    owner.text("ENCRYPT_40", "other").text("ENCRYPT_USER", "user");
    expect_refused(*this, path, &owner, "other owner password");
    // Strength and passwords are right here and only printing is withheld, so the permissions
    // alone decide.
    host::Options permission;
    permission.text("ENCRYPT_40", "owner").text("ENCRYPT_USER", "user").text("PDF_PRINT", "OFF");
    expect_refused(*this, path, &permission, "other permission");

    // After all the refusals the file must still be sound and open with its user password.
    const CommandResult check = run_command("qpdf --check --password=user '" + path + "'");
    EXPECT_EQ(check.status, 0) << check.output;

    // A damaged encryption dictionary: /U cut short, or not hexadecimal.
    const std::string good = read_file(path);
    // The first digit of the newest /U entry, just past its bracket.
    const size_t userKey = good.rfind("/U <") + 4;
    std::string cut = good;
    cut.replace(userKey + 40, 24, "");
    cut.insert(cut.rfind("xref"), std::string(24, ' '));
    write_file(path, cut);
    expect_refused(*this, path, &forty, "/U cut short");
    std::string notHex = good;
    // One character is exchanged for another, so the length and all offsets stay right and only
    // the digit is invalid.
    notHex[userKey + 10] = 'x';
    write_file(path, notHex);
    expect_refused(*this, path, &forty, "/U not hexadecimal");
}

// An AES-256 file takes a page only from an export that opens it with both its
// passwords and asks for its permissions; the page's strings and streams are
// then encrypted under the file's own key.
TEST_F(Append, Aes256EncryptionMustMatch) {
    host::Options aes;
    aes.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user");
    TestImage image = random_image(6, 6, 24, 0, 4);
    ASSERT_EQ(add_page(image, &aes).endResult, VRXDL_DONE);
    ASSERT_EQ(add_page(image, &aes).endResult, VRXDL_DONE) << "same options append";
    const std::string good = read_file(path);

    // One attempted append: what the export asks for and, optionally, one digit of the file's
    // encryption dictionary to spoil first.
    struct Case {
        const char* why;
        const char* strength;  // null: no encryption asked for
        const char* owner;
        const char* user;
        const char* withheld;      // a permission option set to "OFF", or null
        const char* damagedEntry;  // one hexadecimal digit of it changed, or null
        // Counted from 0 after the opening bracket; not used when no entry is damaged.
        size_t digit;
    };
    // In /U and /O the hash fills 32 bytes, digits 0 to 63, and the validation salt the next 8
    // bytes, digits 64 to 79. Digit 3 therefore spoils the hash and digit 70 the salt. The damaged
    // cases ask for the right passwords and permissions, so only the damage can cause the refusal.
    const Case cases[] = {
        {"no encryption asked for", nullptr, "", "", nullptr, nullptr, 0},
        {"RC4 asked for", "ENCRYPT_128", "owner", "user", nullptr, nullptr, 0},
        {"other owner password", "ENCRYPT_AES256", "other", "user", nullptr, nullptr, 0},
        {"other user password", "ENCRYPT_AES256", "owner", "other", nullptr, nullptr, 0},
        {"no user password", "ENCRYPT_AES256", "owner", "", nullptr, nullptr, 0},
        {"other permission", "ENCRYPT_AES256", "owner", "user", "PDF_COPY", nullptr, 0},
        {"/OE damaged", "ENCRYPT_AES256", "owner", "user", nullptr, "/OE <", 5},
        {"/UE damaged", "ENCRYPT_AES256", "owner", "user", nullptr, "/UE <", 40},
        {"/Perms damaged", "ENCRYPT_AES256", "owner", "user", nullptr, "/Perms <", 2},
        {"/U hash damaged", "ENCRYPT_AES256", "owner", "user", nullptr, "/U <", 3},
        {"/O salt damaged", "ENCRYPT_AES256", "owner", "user", nullptr, "/O <", 70},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        if (c.damagedEntry != nullptr) {
            // The needle includes the space and bracket, so "/U <" does not match "/UE <".
            const size_t at = bytes.rfind(c.damagedEntry) + std::strlen(c.damagedEntry) + c.digit;
            // The new digit always differs from the old one and is still hexadecimal: the entry
            // stays well formed and has only a wrong value.
            bytes[at] = bytes[at] == '0' ? '1' : '0';
        }
        write_file(path, bytes);
        host::Options options;
        if (c.strength != nullptr) {
            options.text(c.strength, c.owner);
            // An empty user password leaves the option out altogether and does not pass an empty
            // text.
            if (*c.user != '\0') options.text("ENCRYPT_USER", c.user);
        }
        if (c.withheld != nullptr) options.text(c.withheld, "OFF");
        expect_refused(*this, path, &options, c.why);
    }

    // An RC4 file does not take an AES-256 page, nor does an unencrypted one.
    for (const bool rc4 : {true, false}) {
        unlink(path.c_str());
        host::Options first;
        if (rc4) first.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", "user");
        ASSERT_EQ(add_page(image, &first).endResult, VRXDL_DONE);
        expect_refused(*this, path, &aes, rc4 ? "AES-256 asked of an RC4 file" : "of a plain file");
    }
}

// AES-256 files written before their /P took PDF 2.0's form hold the value of
// RC4 files, in /P and in /Perms. Such a file still takes pages from an export
// that asks for its permissions, and its update keeps the file's value; other
// permissions are refused as ever.
TEST_F(Append, Aes256FilesWithTheEarlierPermissionValueStillTakePages) {
    // Copying is withheld so that the permissions differ from the default; that difference is what
    // the refusal below turns on.
    host::Options aes;
    aes.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user").text("PDF_COPY", "OFF");
    TestImage image = random_image(6, 6, 24, 0, 4);
    ASSERT_EQ(add_page(image, &aes).endResult, VRXDL_DONE);
    std::string bytes = read_file(path);

    // The file as it was written before: /P -212 and /Perms holding it, under
    // the file's own key.
    const CommandResult shown =
        run_command("qpdf --show-encryption-key --show-encryption --password=owner " +
                    testing_support::quoted(path));
    // /Perms is encrypted under the file's key, so the key has to be recovered before the entry
    // can be rebuilt.
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(shown.output, match, std::regex("Encryption key = ([0-9a-f]{64})")))
        << shown.output;
    uint8_t fileKey[32];
    // Two digits make a byte: i = 1 takes digits 2 and 3.
    for (size_t i = 0; i < 32; ++i)
        fileKey[i] = static_cast<uint8_t>(std::stoul(match[1].str().substr(2 * i, 2), nullptr, 16));
    // The first four bytes are -212, or 0xFFFFFF2C, with the low byte first. The new form, -20, is
    // 0xFFFFFFEC, so the two differ only in the bits 0xC0. After four bytes of 0xFF come 'T' for
    // encrypted metadata, the fixed letters "adb" and four filler bytes.
    uint8_t perms[16] = {0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         'T',  'a',  'd',  'b',  1,    2,    3,    4};
    aes256_ctx context;
    aes256_set_encrypt_key(&context, fileKey);
    // A single block of 16 bytes, encrypted in place without chaining.
    aes256_encrypt(&context, sizeof perms, perms, perms);
    const std::string newForm = "\r/P -20\r";
    const size_t p = bytes.rfind(newForm);
    ASSERT_NE(p, std::string::npos);
    bytes.replace(p, newForm.size(), "\r/P -212\r");
    const size_t permsAt = bytes.rfind("/Perms <") + 8;
    // Sixteen bytes are 32 digits, the same length as before, so this edit moves nothing.
    bytes.replace(permsAt, 32, to_hex(perms, sizeof perms));
    const size_t startxref = bytes.rfind("startxref\r") + 10;
    const size_t end = bytes.find('\r', startxref);
    // "-212" is one character longer than "-20", which pushes the cross-reference table behind it
    // one byte on; the offset has to follow.
    const long xref = std::stol(bytes.substr(startxref, end - startxref)) + 1;
    bytes.replace(startxref, end - startxref, std::to_string(xref));
    write_file(path, bytes);
    // The edited file must be sound before it is used. Otherwise a refusal below could come from a
    // slip in the editing and not from the permissions.
    const CommandResult earlier = qpdf_check(path, "user");
    ASSERT_EQ(earlier.status, 0) << earlier.output;
    ASSERT_EQ(earlier.output.find("WARNING"), std::string::npos) << earlier.output;
    ASSERT_NE(earlier.output.find("P = -212"), std::string::npos) << earlier.output;

    host::Options other;
    other.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user");
    // These options allow copying, which the file withholds.
    expect_refused(*this, path, &other, "other permissions");
    ASSERT_EQ(add_page(image, &aes).endResult, VRXDL_DONE);
    ASSERT_EQ(add_page(image, &aes).endResult, VRXDL_DONE);
    const std::string after = read_file(path);
    EXPECT_EQ(after.compare(0, bytes.size(), bytes), 0);
    // The last /P in the file must be the old value. Had an update written the new form, the
    // search for any /P would land further on than the search for -212.
    EXPECT_EQ(after.rfind("/P -212\r"), after.rfind("/P -"));
    const CommandResult check = qpdf_check(path, "user");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("extract for any purpose: not allowed"), std::string::npos)
        << check.output;
    // The page made at the start and the two appended to the edited file.
    EXPECT_EQ(
        run_command("qpdf --show-npages --password=user " + testing_support::quoted(path)).output,
        "3\n");
    const Decoded drawn = mupdf_page(path, dir, "user");
    EXPECT_TRUE(drawn.ok) << drawn.message;
}

// A new AES-256 file needs random bytes for its keys: without them it is
// refused (code 1) before anything is written.
TEST_F(Append, NewAes256FileWithoutRandomBytesIsRefused) {
    host::Options aes;
    aes.text("ENCRYPT_AES256", "owner");
    TestImage image = random_image(6, 6, 8, 256, 4);
    platform_fail_random(true);
    const host::ExportRun run = export_image(linked_plugin(), path, image, &aes);
    // Switched back before the checks, so later tests get their random bytes again.
    platform_fail_random(false);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(codes(host::take_errors()), (std::vector<int32_t>{VRXDL_ERR_OPEN, VRXDL_ERR_WRITE}));
    EXPECT_EQ(read_file(path), "");
}

// A tick count at which a new file at `path` of `image` gets a first identifier
// whose first two bytes are zero: one digest in 65536 does.
uint32_t ticks_of_an_identifier_with_two_zero_bytes(const std::string& path,
                                                    const TestImage& image) {
    // Rows are padded to whole 32-bit words: 6 pixels of 24 bits are 144 bits, so 5 words, and 6
    // rows of 20 bytes make 120.
    const uint32_t imageSize =
        static_cast<uint32_t>((image.bits * image.width + 31) / 32) * image.height * 4u;
    // The loop has no upper bound and ends only on a hit, which on average takes some 65536
    // digests.
    for (uint32_t ticks = 1;; ++ticks) {
        MD5 md5;
        for (const uint32_t word : {ticks, imageSize}) {
            const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                      static_cast<uint8_t>(word >> 16),
                                      static_cast<uint8_t>(word >> 24)};
            // Words go in with the low byte first: 120 becomes 78 00 00 00. The digest has to be
            // built just as the writer builds it; if the two drift apart, the caller's check for
            // "0000" fails.
            md5.update(bytes, sizeof bytes);
            if (word == ticks)
                md5.update(reinterpret_cast<const uint8_t*>(path.data()),
                           static_cast<uint32_t>(path.size()));
        }
        md5.finalize();
        const std::unique_ptr<uint8_t[]> digest = md5.raw_digest();
        if (digest[0] == 0 && digest[1] == 0) return ticks;
    }
}

// The first identifier is the file's for good, whatever its bytes: an update
// made at another tick count keeps it, and an RC4 file, whose key is made from
// it, takes the page.
TEST_F(Append, AFirstIdentifierOfTwoZeroBytesIsKept) {
    TestImage image = random_image(6, 6, 24, 0, 4);
    const uint32_t ticks = ticks_of_an_identifier_with_two_zero_bytes(path, image);
    // The empty string stands for a file without encryption.
    for (const char* encryption : {"", "ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
        SCOPED_TRACE(encryption);
        unlink(path.c_str());
        host::Options options;
        if (*encryption != '\0') options.text(encryption, "owner").text("ENCRYPT_USER", "user");
        platform_fix_tick_count(true, ticks);
        const host::ExportRun first = export_image(linked_plugin(), path, image, &options);
        // Another tick count for the append, so that an identifier made anew would come out
        // different from the one on file.
        platform_fix_tick_count(true, ticks + 1);
        const std::string one = read_file(path);
        const host::ExportRun second = export_image(linked_plugin(), path, image, &options);
        // The real tick count returns before the first assertion that could leave the test.
        platform_fix_tick_count(false, 0);
        ASSERT_EQ(first.endResult, VRXDL_DONE);
        // Confirms that the search hit its target; without the two zero bytes the rest would prove
        // nothing.
        ASSERT_EQ(identifiers(one).first.substr(0, 4), "0000");
        EXPECT_EQ(second.endResult, VRXDL_DONE);
        EXPECT_TRUE(host::take_errors().empty());
        const std::string two = read_file(path);
        EXPECT_EQ(identifiers(two).first, identifiers(one).first);
        EXPECT_NE(identifiers(two).second, identifiers(one).second);
        const CommandResult check = qpdf_check(path, *encryption != '\0' ? "user" : "");
        EXPECT_EQ(check.status, 0) << check.output;
        const std::string password = *encryption != '\0' ? " --password=user " : " ";
        EXPECT_EQ(
            run_command("qpdf --show-npages" + password + testing_support::quoted(path)).output,
            "2\n");
    }
}

// A read or seek that fails while the file is examined refuses it unchanged.
TEST_F(Append, ReadAndSeekFailuresLeaveTheFileUnchanged) {
    TestImage image = random_image(6, 6, 8, 256, 4);
    host::Options forty;
    forty.text("ENCRYPT_40", "owner");
    ASSERT_EQ(add_page(image, &forty).endResult, VRXDL_DONE);
    for (const host::Operation operation : {host::Operation::Read, host::Operation::Seek}) {
        host::reset_io_counters();
        {
            TestImage probe = random_image(6, 6, 8, 256, 4);
            const std::string before = read_file(path);
            ASSERT_EQ(export_image(plugin(), path, probe, &forty).endResult, VRXDL_DONE);
            // Takes the probe's page off again, so the rounds start from the one-page file that
            // was counted.
            write_file(path, before);
        }
        const host::IoCounters counted = host::io_counters();
        const long calls = operation == host::Operation::Read ? counted.reads : counted.seeks;
        // Guards against a loop that would run too few rounds to mean anything.
        ASSERT_GE(calls, 3);
        for (long call = 1; call <= calls; ++call) {
            for (const host::Fault fault : {host::Fault::Fail, host::Fault::Short}) {
                // A seek transfers no bytes, so it has no short form.
                if (operation == host::Operation::Seek && fault == host::Fault::Short) continue;
                host::inject_fault(operation, call, fault);
                // Read anew each round, because a round that succeeds leaves its page in the file.
                const std::string before = read_file(path);
                TestImage page = random_image(6, 6, 8, 256, 4);
                const host::ExportRun run = export_image(plugin(), path, page, &forty);
                // Cleared at once, so a fault that was never reached does not strike the next
                // export.
                host::clear_faults();
                const std::vector<int32_t> reported = codes(host::take_errors());
                const std::string after = read_file(path);
                if (!run.started && !reported.empty() && reported[0] == VRXDL_ERR_OPEN) {
                    // Refused while the file was examined: not a byte changed.
                    EXPECT_EQ(after, before);
                } else if (run.started && run.endResult == VRXDL_DONE) {
                    // The fault did no harm to this export, and its page stays.
                    continue;
                } else {
                    // The update had begun: the earlier revisions stay intact, and
                    // the file is put back for the next round.
                    EXPECT_EQ(after.compare(0, before.size(), before), 0);
                    write_file(path, before);
                }
            }
        }
    }
    // Whatever pages the rounds left behind, the file must still be sound.
    const CommandResult check = run_command("qpdf --check --password=owner '" + path + "'");
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
