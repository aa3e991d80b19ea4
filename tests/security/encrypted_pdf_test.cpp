// Encrypted files read back by real readers, with each password and each
// withheld permission.
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

using namespace testing_support;

namespace {

struct Strength {
    const char* key;
    int keyBits;
    const char* revision;
};
const Strength kStrengths[] = {
    {"ENCRYPT_40", 40, "R = 2"}, {"ENCRYPT_128", 128, "R = 3"}, {"ENCRYPT_AES256", 256, "R = 6"}};

// What qpdf says each withheld option leaves, by strength: 40-bit keys
// (revision 2) have only the four bits, so each covers its later kin too;
// 128-bit keys keep the later bits set (the values of PDF 1.4's handler, as
// hosts expect them); AES-256 withholds them with their option.
struct Permission {
    const char* option;  // null: all granted
    int32_t rc4P, aes256P;
    std::vector<std::string> qpdfLines[3];  // 40, 128, AES-256
};
const std::vector<std::string> kAllowed = {
    "extract for accessibility: allowed", "extract for any purpose: allowed",
    "print low resolution: allowed",      "print high resolution: allowed",
    "modify document assembly: allowed",  "modify forms: allowed",
    "modify annotations: allowed",        "modify other: allowed"};
const Permission kPermissions[] = {
    {nullptr, -196, -4, {kAllowed, kAllowed, kAllowed}},
    {"PDF_PRINT",
     -200,
     -2056,
     {{"print low resolution: not allowed", "print high resolution: not allowed"},
      {"print low resolution: not allowed", "print high resolution: not allowed"},
      {"print low resolution: not allowed", "print high resolution: not allowed"}}},
    {"PDF_MODIFY",
     -204,
     -1036,
     {{"modify other: not allowed", "modify document assembly: not allowed"},
      {"modify other: not allowed", "modify document assembly: allowed"},
      {"modify other: not allowed", "modify document assembly: not allowed"}}},
    {"PDF_COPY",
     -212,
     -20,
     {{"extract for any purpose: not allowed", "extract for accessibility: not allowed"},
      {"extract for any purpose: not allowed", "extract for accessibility: allowed"},
      {"extract for any purpose: not allowed", "extract for accessibility: allowed"}}},
    {"PDF_FORM_FIELDS",
     -228,
     -292,
     {{"modify annotations: not allowed", "modify forms: not allowed"},
      {"modify annotations: not allowed", "modify forms: allowed"},
      {"modify annotations: not allowed", "modify forms: not allowed"}}},
};

struct Picture {
    const char* name;
    uint16_t bits;
    const char* compress;  // null: the depth's default coding
    bool exact;            // lossless: pixels must match
};
const Picture kPictures[] = {{"indexed", 8, nullptr, true},
                             {"flate", 24, "FLATE", true},
                             {"dct", 24, nullptr, false},
                             {"ccitt", 1, nullptr, true}};

// The image of page 1 as pdfimages gives it, as RGB.
std::vector<uint8_t> poppler_rgb(const std::string& pdf, const std::string& password,
                                 const TempDir& dir) {
    const std::string prefix = dir.file("img");
    const std::string upw = password.empty() ? "" : " -upw " + password;
    if (run_command("pdfimages" + upw + " " + quoted(pdf) + " " + quoted(prefix)).status != 0)
        return {};
    PnmImage pnm;
    if (!read_pnm(prefix + "-000.ppm", pnm) && !read_pnm(prefix + "-000.pbm", pnm)) return {};
    return rgb_samples(pnm);
}

std::vector<uint8_t> poppler_rgb_as_owner(const std::string& pdf, const TempDir& dir) {
    const std::string prefix = dir.file("owner");
    if (run_command("pdfimages -opw 'owner pw' " + quoted(pdf) + " " + quoted(prefix)).status != 0)
        return {};
    PnmImage pnm;
    if (!read_pnm(prefix + "-000.ppm", pnm) && !read_pnm(prefix + "-000.pbm", pnm)) return {};
    return rgb_samples(pnm);
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

TestImage picture_image(const Picture& picture) {
    TestImage image = random_image(37, 23, picture.bits,
                                   picture.bits == 24 ? 0 : (picture.bits == 1 ? 2 : 256), 21);
    if (!picture.exact) {
        // Smooth content keeps the DCT error small.
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width * 3; ++x)
                image.topDown[static_cast<size_t>(y) * host::row_size(image.width, 24) + x] =
                    static_cast<uint8_t>(x * 2 + y * 3);
        compute_expected_rgb(image);
    }
    return image;
}

TEST(EncryptedFiles, OpenWithEitherPasswordAndDecodeTheSourcePixels) {
    for (const Strength& strength : kStrengths) {
        for (const Picture& picture : kPictures) {
            for (const bool withUser : {true, false}) {
                SCOPED_TRACE(std::string(strength.key) + " " + picture.name +
                             (withUser ? " with user password" : " without user password"));
                TempDir dir;
                TestImage image = picture_image(picture);
                host::Options options;
                options.text(strength.key, "owner pw")
                    .text("TITLE", "Map (north)")
                    .text("KEYWORDS", "roads");
                if (withUser) options.text("ENCRYPT_USER", "user pw");
                if (picture.compress) options.text("PDF_COMPRESS", picture.compress);
                const std::string pdf = dir.file("enc.pdf");
                ASSERT_EQ(export_image(plugin(), pdf, image, &options, 5).endResult, VRXDL_DONE);

                const std::string user = withUser ? "'user pw'" : "";
                for (const std::string& password : {user, std::string("'owner pw'")}) {
                    const CommandResult check =
                        run_command("qpdf --check --password=" + password + " " + quoted(pdf));
                    EXPECT_EQ(check.status, 0) << check.output;
                }
                const CommandResult shown =
                    run_command("qpdf --show-encryption --password='owner pw' " + quoted(pdf));
                EXPECT_NE(shown.output.find(strength.revision), std::string::npos) << shown.output;
                const CommandResult info =
                    run_command("pdfinfo" + (withUser ? " -upw " + user : "") + " " + quoted(pdf));
                EXPECT_NE(info.output.find("Title:           Map (north)"), std::string::npos)
                    << info.output;
                EXPECT_NE(info.output.find("Keywords:        roads"), std::string::npos);
                EXPECT_NE(info.output.find("Encrypted:       yes"), std::string::npos);
                EXPECT_NE(
                    read_file(pdf).find("/Length " + std::to_string(strength.keyBits) + "\r/P "),
                    std::string::npos);

                const std::vector<uint8_t> rgb = poppler_rgb(pdf, withUser ? user : "", dir);
                if (picture.exact)
                    EXPECT_TRUE(rgb == image.expectedRgb);
                else
                    EXPECT_LT(mean_difference(rgb, image.expectedRgb), 6.0);
                const PdfjsImages pdfjs = pdfjs_images(pdf, withUser ? "user pw" : "");
                ASSERT_TRUE(pdfjs.ok) << pdfjs.message;
                ASSERT_EQ(pdfjs.images.size(), 1u);
                const std::vector<uint8_t>& decoded = pdfjs.images[0].samples;
                if (picture.exact)
                    EXPECT_TRUE(decoded == image.expectedRgb) << "pdf.js decodes other pixels";
                else
                    EXPECT_LT(mean_difference(decoded, image.expectedRgb), 6.0);
                if (withUser) {
                    const PdfjsImages refused = pdfjs_images(pdf);
                    EXPECT_FALSE(refused.ok);
                    EXPECT_NE(refused.message.find("PasswordException: No password given"),
                              std::string::npos)
                        << refused.message;
                }

                if (!withUser) {
                    // No user password: readers open the file without asking.
                    const CommandResult drawn = run_command(
                        "mutool draw -q -o " + quoted(dir.file("p.ppm")) + " " + quoted(pdf));
                    EXPECT_EQ(drawn.status, 0) << drawn.output;
                }
            }
        }
    }
}

// Every reader opens an AES-256 file with either password, shows its pixels,
// and refuses it without one; qpdf's decryption with either gives the same file.
TEST(EncryptedFiles, Aes256OpensInEveryReaderWithEitherPasswordOnly) {
    for (const Picture& picture : {kPictures[0], kPictures[1], kPictures[3]}) {
        SCOPED_TRACE(picture.name);
        TempDir dir;
        TestImage image = picture_image(picture);
        host::Options options;
        options.text("ENCRYPT_AES256", "owner pw")
            .text("ENCRYPT_USER", "user pw")
            .text("PDF_COPY", "OFF");
        if (picture.compress) options.text("PDF_COMPRESS", picture.compress);
        const std::string pdf = dir.file("aes.pdf");
        ASSERT_EQ(export_image(plugin(), pdf, image, &options, 5).endResult, VRXDL_DONE);
        EXPECT_EQ(read_file(pdf).substr(0, 9), "%PDF-1.7\r");

        using Reader = std::function<Decoded(const std::string&)>;
        const std::pair<const char*, Reader> readers[] = {
            // pdfimages takes an owner password as such.
            {"poppler",
             [&](const std::string& pw) {
                 if (pw != "owner pw") return poppler_image(pdf, dir, pw);
                 Decoded decoded;
                 decoded.rgb = poppler_rgb_as_owner(pdf, dir);
                 decoded.ok = !decoded.rgb.empty();
                 return decoded;
             }},
            {"mupdf", [&](const std::string& pw) { return mupdf_page(pdf, dir, pw); }},
            {"ghostscript", [&](const std::string& pw) { return ghostscript_page(pdf, dir, pw); }},
            {"pdf.js", [&](const std::string& pw) { return pdfjs_image(pdf, pw); }},
        };
        for (const auto& [name, read] : readers) {
            for (const std::string password : {"user pw", "owner pw"}) {
                const Decoded decoded = read(password);
                ASSERT_TRUE(decoded.ok) << name << " with " << password << ": " << decoded.message;
                EXPECT_TRUE(decoded.rgb == image.expectedRgb) << name << " with " << password;
            }
            EXPECT_FALSE(read("").ok) << name << " opened it without a password";
        }
        EXPECT_NE(qpdf_check(pdf).status, 0) << "qpdf without a password";
        std::string first;
        for (const std::string password : {"user pw", "owner pw"}) {
            const std::string open = dir.file("open.pdf");
            const CommandResult decrypted =
                run_command("qpdf --decrypt --static-id --password=" + quoted(password) + " " +
                            quoted(pdf) + " " + quoted(open));
            ASSERT_EQ(decrypted.status, 0) << decrypted.output;
            if (first.empty()) first = read_file(open);
            EXPECT_EQ(read_file(open), first) << "the same file from either password";
            EXPECT_TRUE(poppler_image(open, dir).rgb == image.expectedRgb);
        }
        const CommandResult shown =
            run_command("qpdf --show-encryption --password='user pw' " + quoted(pdf));
        EXPECT_NE(shown.output.find("extract for any purpose: not allowed"), std::string::npos)
            << shown.output;
        EXPECT_NE(shown.output.find("stream encryption method: AESv3"), std::string::npos)
            << shown.output;
    }
}

TEST(EncryptedFiles, DecryptedDataEqualsTheUnencryptedExport) {
    for (const Strength& strength : kStrengths) {
        SCOPED_TRACE(strength.key);
        TempDir dir;
        TestImage image = random_image(40, 20, 8, 256, 5);
        image.colors[255] = {1, 2, 3, 0};  // entry 255 not white
        compute_expected_rgb(image);
        const std::string plain = dir.file("plain.pdf"), secret = dir.file("secret.pdf");
        ASSERT_EQ(export_image(plugin(), plain, image).endResult, VRXDL_DONE);
        host::Options options;
        options.text(strength.key, "o").text("ENCRYPT_USER", "u");
        ASSERT_EQ(export_image(plugin(), secret, image, &options).endResult, VRXDL_DONE);

        const CommandResult raw =
            run_command("qpdf --show-object=7 --raw-stream-data --password=u " + quoted(secret));
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(raw.output, stream_with(read_file(plain), "/Subtype /Image"));
        // The colour table decrypts to the bytes the unencrypted file spells out.
        const CommandResult decrypted = run_command(
            "qpdf --decrypt --password=u " + quoted(secret) + " " + quoted(dir.file("open.pdf")));
        ASSERT_EQ(decrypted.status, 0) << decrypted.output;
        EXPECT_TRUE(poppler_rgb(dir.file("open.pdf"), "", dir) == image.expectedRgb);
        EXPECT_TRUE(poppler_rgb(plain, "", dir) == image.expectedRgb);
    }
}

TEST(EncryptedFiles, WithheldPermissionsAreReported) {
    for (size_t s = 0; s < std::size(kStrengths); ++s) {
        const Strength& strength = kStrengths[s];
        for (const Permission& permission : kPermissions) {
            SCOPED_TRACE(std::string(strength.key) + " " +
                         (permission.option ? permission.option : "all"));
            TempDir dir;
            TestImage image = random_image(8, 8, 8, 256, 6);
            host::Options options;
            options.text(strength.key, "owner").text("ENCRYPT_USER", "user");
            if (permission.option) options.text(permission.option, "OFF");
            const std::string pdf = dir.file("p.pdf");
            ASSERT_EQ(export_image(plugin(), pdf, image, &options).endResult, VRXDL_DONE);
            const int32_t p = strength.keyBits == 256 ? permission.aes256P : permission.rc4P;
            EXPECT_NE(read_file(pdf).find("/P " + std::to_string(p) + "\r"), std::string::npos);
            const CommandResult shown =
                run_command("qpdf --show-encryption --password=user " + quoted(pdf));
            EXPECT_NE(shown.output.find("P = " + std::to_string(p)), std::string::npos)
                << shown.output;
            for (const std::string& line : permission.qpdfLines[s])
                EXPECT_NE(shown.output.find(line + "\n"), std::string::npos) << line << "\n"
                                                                             << shown.output;
            const CommandResult check = qpdf_check(pdf, "user");
            EXPECT_EQ(check.status, 0) << check.output;
            EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
        }
    }
}

// An encryption option that is there but cannot be read as its text refuses
// the export with code 5 before the target is touched, for AES-256 and RC4
// alike: a host that asked for a protected file never gets an open (or
// weaker) one reported as done. One that is absent still means no encryption.
TEST(EncryptedFiles, AnEncryptionOptionThatCannotBeReadRefusesTheExportWithCode5) {
    const std::vector<uint8_t> descriptor = {0x23, 0xE1, 0x1E, 0x32, 40, 0, 0, 0, 0, 0, 0, 0};
    struct Refused {
        const char* name;
        std::function<void(host::Options&)> give;
    };
    const Refused cases[] = {
        {"AES-256 as a number", [](host::Options& o) { o.number("ENCRYPT_AES256", 0x41414141); }},
        {"AES-256 as a flag", [](host::Options& o) { o.flag("ENCRYPT_AES256", 1); }},
        {"AES-256 of 700 bytes",
         [](host::Options& o) { o.text("ENCRYPT_AES256", std::string(699, 'p')); }},
        {"AES-256 a descriptor",
         [&](host::Options& o) { o.raw("ENCRYPT_AES256", VRXDL_KIND_TEXT, descriptor); }},
        {"AES-256 without a value", [](host::Options& o) { o.missing_value("ENCRYPT_AES256"); }},
        {"AES-256 without its bytes",
         [](host::Options& o) { o.borrowed("ENCRYPT_AES256", VRXDL_KIND_TEXT, nullptr, 9); }},
        {"AES-256 unreadable, 128 readable",
         [](host::Options& o) { o.number("ENCRYPT_AES256", 7).text("ENCRYPT_128", "owner"); }},
        {"128 as a number", [](host::Options& o) { o.number("ENCRYPT_128", 7); }},
        {"128 of 33 characters",
         [](host::Options& o) { o.text("ENCRYPT_128", std::string(33, 'p')); }},
        {"128 unreadable, 40 readable",
         [](host::Options& o) { o.number("ENCRYPT_128", 7).text("ENCRYPT_40", "owner"); }},
        {"128 unreadable, AES-256 readable",
         [](host::Options& o) {
             o.text("ENCRYPT_AES256", "owner").text("ENCRYPT_128", std::string(40, 'p'));
         }},
        {"40 a descriptor",
         [&](host::Options& o) { o.raw("ENCRYPT_40", VRXDL_KIND_TEXT, descriptor); }},
        {"40 without a value", [](host::Options& o) { o.missing_value("ENCRYPT_40"); }},
        {"AES-256 user password of 600 bytes",
         [](host::Options& o) {
             o.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", std::string(600, 'u'));
         }},
        {"128 user password of 33 characters",
         [](host::Options& o) {
             o.text("ENCRYPT_128", "owner").text("ENCRYPT_USER", std::string(33, 'u'));
         }},
        {"40 user password as a number",
         [](host::Options& o) {
             o.text("ENCRYPT_40", "owner").number("ENCRYPT_USER", 0x41414141);
         }},
        {"AES-256 user password without a value",
         [](host::Options& o) { o.text("ENCRYPT_AES256", "owner").missing_value("ENCRYPT_USER"); }},
    };
    TempDir dir;
    const std::string fresh = dir.file("fresh.pdf");
    const std::string existing = dir.file("existing.pdf");
    TestImage first = random_image(10, 10, 8, 256, 9);
    host::Options earlier;
    earlier.text("ENCRYPT_AES256", "owner").text("ENCRYPT_USER", "user");
    expect_export_done(export_image(plugin(), existing, first, &earlier), existing);
    const std::string before = read_file(existing);
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.name);
        for (const std::string& target : {fresh, existing}) {
            TestImage image = random_image(12, 8, 8, 256, 2);
            host::Options options;
            refused.give(options);
            host::take_errors();
            const host::ExportRun run = export_image(plugin(), target, image, &options);
            EXPECT_FALSE(run.started);
            EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
        }
        EXPECT_FALSE(file_exists(fresh));
        EXPECT_EQ(read_file(existing), before);
    }

    // What still exports: a user password that cannot be read while nothing
    // asks for encryption (an open file, as without it), and the longest texts.
    struct Taken {
        const char* name;
        std::function<void(host::Options&)> give;
        const char* password;  // opens the file; null: not encrypted
    };
    const Taken taken[] = {
        {"user password alone", [](host::Options& o) { o.number("ENCRYPT_USER", 7); }, nullptr},
        {"AES-256 of 511 bytes",
         [](host::Options& o) { o.text("ENCRYPT_AES256", std::string(511, 'p')); }, ""},
        {"128 of 32 characters, user of 32",
         [](host::Options& o) {
             o.text("ENCRYPT_128", std::string(32, 'p')).text("ENCRYPT_USER", std::string(32, 'u'));
         },
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"},
        {"40 empty", [](host::Options& o) { o.text("ENCRYPT_40", ""); }, ""},
    };
    for (const Taken& take : taken) {
        SCOPED_TRACE(take.name);
        TempDir here;
        const std::string pdf = here.file("taken.pdf");
        TestImage image = random_image(12, 8, 8, 256, 2);
        host::Options options;
        take.give(options);
        expect_export_done(export_image(plugin(), pdf, image, &options), pdf);
        EXPECT_EQ(read_file(pdf).find("/Encrypt") != std::string::npos, take.password != nullptr);
        EXPECT_EQ(qpdf_check(pdf, take.password != nullptr ? take.password : "").status, 0);
    }
}

}  // namespace
