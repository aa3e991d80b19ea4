// JPEG 2000 data handed over by the host ("JPX_DATA") and carried into the
// page unchanged as /JPXDecode: the stream is the source's bytes, readers draw
// OpenJPEG's pixels, encrypted and appended pages alike, and data that does not
// hold together is refused with code 5 before the target is touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <openjpeg.h>

#include "encode/jpx_check.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A picture and the encoder settings make_jpx codes it with. Recipes are written as positional
// lists, such as {"tiles", 90, 70, 3, true, 32}, so a field added anywhere but at the end shifts
// the values of existing recipes.
struct JpxRecipe {
    const char* name;
    int32_t width, height;
    int components;
    bool jp2 = true;            // else a bare codestream
    int tileSide = 0;           // 0: one tile
    bool irreversible = false;  // the 9/7 wavelet, lossy
    // At least 1, since make_jpx sets the rate at index layers - 1.
    int layers = 1;
    int resolutions = 4;
    OPJ_PROG_ORDER order = OPJ_LRCP;
};

// Memory the encoder writes into. `at` is the next write position and may lie before the end of
// `bytes`, because the encoder goes back to fill in lengths it learns only later.
struct Sink {
    std::string bytes;
    size_t at = 0;
};

// Grows the buffer only where the write passes its end, so a write after a seek back replaces
// bytes in place and keeps what follows them.
OPJ_SIZE_T sink_write(void* buffer, OPJ_SIZE_T count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    if (sink.bytes.size() < sink.at + count) sink.bytes.resize(sink.at + count);
    std::memcpy(sink.bytes.data() + sink.at, buffer, count);
    sink.at += count;
    return count;
}
// Moves on and fills the gap with zeros. At 100, a skip of 8 leaves bytes 100 to 107 zero and the
// next write at 108; the reserved bytes can be written after a seek back.
OPJ_OFF_T sink_skip(OPJ_OFF_T count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    sink.at += static_cast<size_t>(count);
    if (sink.bytes.size() < sink.at) sink.bytes.resize(sink.at);
    return count;
}
// Sets the position without resizing; sink_write grows the buffer if a write there needs it.
OPJ_BOOL sink_seek(OPJ_OFF_T to, void* user) {
    static_cast<Sink*>(user)->at = static_cast<size_t>(to);
    return OPJ_TRUE;
}

// Encodes a generated picture in memory with OpenJPEG. The seed goes to photo_samples, and the
// callbacks above collect the output in a Sink. A failed encoding is reported as a test failure,
// but whatever was written is still returned.
std::string make_jpx(const JpxRecipe& recipe, uint32_t seed = 1) {
    const std::vector<uint8_t> samples =
        photo_samples(recipe.width, recipe.height, recipe.components, seed);
    // Full-resolution, unsigned 8-bit components: the plain form the refusal cases below depart
    // from with 16-bit, signed and subsampled components.
    std::vector<opj_image_cmptparm_t> parts(static_cast<size_t>(recipe.components));
    for (opj_image_cmptparm_t& part : parts) {
        part = {};
        part.dx = part.dy = 1;
        part.w = static_cast<OPJ_UINT32>(recipe.width);
        part.h = static_cast<OPJ_UINT32>(recipe.height);
        part.prec = 8;
        part.sgnd = 0;
    }
    opj_image_t* image =
        opj_image_create(static_cast<OPJ_UINT32>(recipe.components), parts.data(),
                         recipe.components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // opj_image_create takes the components' sizes only. The picture's own extent has to be set
    // separately; its origin stays at 0, 0.
    image->x1 = static_cast<OPJ_UINT32>(recipe.width);
    image->y1 = static_cast<OPJ_UINT32>(recipe.height);
    // Interleaved samples become one plane per component: the green value of pixel 2 in an RGB
    // picture is sample 2 * 3 + 1 = 7 and goes to comps[1].data[2].
    for (size_t i = 0; i < static_cast<size_t>(recipe.width) * recipe.height; ++i)
        for (int c = 0; c < recipe.components; ++c)
            image->comps[c].data[i] = samples[i * recipe.components + c];
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = recipe.layers;
    // The rates are compression ratios, 0 meaning lossless. Three lossy layers get 20, 10 and
    // about 6.7, so each layer adds data to the one before; the reversible recipes keep every bit,
    // whatever their layers.
    for (int l = 0; l < recipe.layers; ++l)
        parameters.tcp_rates[l] = recipe.irreversible ? 20.0f / static_cast<float>(l + 1) : 0;
    if (!recipe.irreversible) parameters.tcp_rates[recipe.layers - 1] = 0;
    // Makes the encoder divide the data among the layers by tcp_rates.
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = recipe.irreversible ? 1 : 0;
    parameters.numresolution = recipe.resolutions;
    parameters.prog_order = recipe.order;
    // The multiple component transform works on three components, so gray goes without it.
    parameters.tcp_mct = recipe.components == 3 ? 1 : 0;
    // Without tile_size_on the tile sizes are not used and the picture is one tile. A side of 32
    // cuts 90 x 70 into 3 x 3 tiles, the last column 26 wide and the last row 6 high.
    if (recipe.tileSide > 0) {
        parameters.tile_size_on = OPJ_TRUE;
        parameters.cp_tdx = parameters.cp_tdy = recipe.tileSide;
    }
    opj_codec_t* codec = opj_create_compress(recipe.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &parameters, image);
    Sink sink;
    // OPJ_FALSE makes this an output stream. The null free function below leaves the Sink to this
    // function, where it is a local that outlives the stream.
    opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, sink_write);
    opj_stream_set_skip_function(stream, sink_skip);
    opj_stream_set_seek_function(stream, sink_seek);
    // The three calls must run in this order, and the first that fails keeps the rest from
    // running. The codec, stream and image are released either way.
    const bool made = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                      opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string can't do.
    EXPECT_TRUE(made) << recipe.name;
    return sink.bytes;
}

// The read position within data that belongs to the caller, which must outlive the stream reading
// it.
struct Source {
    const std::string* bytes;
    size_t at;
};

// Gives at most what is left. The end has to be reported as -1 cast to the unsigned type, which is
// how OpenJPEG recognises the end of a stream; a count of 0 does not tell it that.
OPJ_SIZE_T source_read(void* buffer, OPJ_SIZE_T count, void* user) {
    Source& source = *static_cast<Source*>(user);
    const size_t left = source.bytes->size() - source.at;
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    const size_t taken = std::min<size_t>(count, left);
    std::memcpy(buffer, source.bytes->data() + source.at, taken);
    source.at += taken;
    return taken;
}
// Stops at the end of the data, so the next read there reports the end instead of computing a
// wrapped remainder.
OPJ_OFF_T source_skip(OPJ_OFF_T count, void* user) {
    Source& source = *static_cast<Source*>(user);
    source.at = std::min(source.bytes->size(), source.at + static_cast<size_t>(count));
    return count;
}
OPJ_BOOL source_seek(OPJ_OFF_T to, void* user) {
    static_cast<Source*>(user)->at = static_cast<size_t>(to);
    return OPJ_TRUE;
}

// The data as OpenJPEG decodes it, as RGB (gray repeated), top-down.
std::vector<uint8_t> openjpeg_rgb(const std::string& jpx) {
    // Decoding for comparison, independent of the plugin. If the header or the picture can't be
    // decoded the result is empty, which largest_difference turns into a failure.
    Source source{&jpx, 0};
    opj_stream_t* stream = opj_stream_default_create(OPJ_TRUE);
    opj_stream_set_user_data(stream, &source, nullptr);
    // The callbacks can't tell OpenJPEG how long the data is, and it needs the length to know how
    // many bytes are left.
    opj_stream_set_user_data_length(stream, jpx.size());
    opj_stream_set_read_function(stream, source_read);
    opj_stream_set_skip_function(stream, source_skip);
    opj_stream_set_seek_function(stream, source_seek);
    // In a JP2 file the type of the signature box, beginning "jP", stands at offset 4 after the
    // box's length. In a bare codestream those bytes are the length of the SIZ segment, 0 and 47
    // for three components. The codec has to match, as OpenJPEG does not detect the format itself.
    const bool jp2 = jpx.size() > 4 && jpx[4] == 'j' && jpx[5] == 'P';
    opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_setup_decoder(codec, &parameters);
    opj_image_t* image = nullptr;
    std::vector<uint8_t> rgb;
    if (opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image)) {
        // The size of the first component serves for all, which holds for the pictures here
        // because none of their components is subsampled.
        const size_t pixels = static_cast<size_t>(image->comps[0].w) * image->comps[0].h;
        rgb.resize(pixels * 3);
        // The narrowing to 8 bits loses nothing, since make_jpx codes unsigned 8-bit samples. A
        // single component is read three times to give gray as RGB, the form the readers' pixels
        // are compared in.
        for (size_t i = 0; i < pixels; ++i)
            for (size_t c = 0; c < 3; ++c)
                rgb[i * 3 + c] =
                    static_cast<uint8_t>(image->comps[image->numcomps == 1 ? 0 : c].data[i]);
    }
    // Still null if reading the header failed before an image was made.
    if (image != nullptr) opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return rgb;
}

// Returns 256, more than two 8-bit samples can differ, for unequal sizes and for empty input, so a
// failed decoding never passes a limit. The samples are promoted to int before the subtraction: 3
// - 5 gives -2 and counts as 2.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Hands over a pointer and a length, so the callers keep the string alive until the export has
// run. The refusal test also passes this function on, to set up each of its cases.
void carry(host::Options& options, const std::string& jpx) {
    options.borrowed("JPX_DATA", 0, bytes_of(jpx), static_cast<uint32_t>(jpx.size()));
}

// The depth announced for the page has to agree with the components: 24 for three and 8 for one.
// The refusal cases swap the two to show it.
uint16_t bits_of(const JpxRecipe& recipe) {
    return recipe.components == 3 ? 24 : 8;
}

// Every reader draws OpenJPEG's pixels; pdf.js has a decoder of its own, which
// agrees within a level on the 9/7 wavelet's rounding.
void expect_readers_decode(const std::string& pdf, const TempDir& dir,
                           const std::vector<uint8_t>& source, int32_t width, int32_t height,
                           const std::string& password = "") {
    // The password is empty for plain files. Results are collected from all readers first, then
    // compared one by one.
    const std::vector<ReaderPage> readers = every_reader_page(pdf, dir, password);
    for (const ReaderPage& reader : readers) {
        SCOPED_TRACE(reader.name);
        // A fatal failure leaves this helper only: the readers after it go unchecked, while the
        // calling test carries on.
        ASSERT_TRUE(reader.decoded.ok) << reader.decoded.message;
        EXPECT_EQ(reader.decoded.width, width);
        EXPECT_EQ(reader.decoded.height, height);
        EXPECT_LE(largest_difference(reader.decoded.rgb, source), 1);
    }
}

// ---- Carried pages, as every reader sees them ---------------------------------------

class CarriedJpxReaders : public ::testing::TestWithParam<JpxRecipe> {};

// GoogleTest finds this through the namespace of JpxRecipe. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const JpxRecipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

// Runs once for each recipe in the list below: encode, decode with OpenJPEG for reference, export
// without rows, then compare the stored bytes, the dictionary, the PDF version and the readers'
// pixels.
TEST_P(CarriedJpxReaders, StreamIsTheSourceAndReadersDecodeItsPixels) {
    const JpxRecipe recipe = GetParam();
    const std::string jpx = make_jpx(recipe);
    const std::vector<uint8_t> source = openjpeg_rgb(jpx);
    // Stops here if the reference itself could not be decoded, instead of reporting a difference
    // of 256 for each reader.
    ASSERT_FALSE(source.empty());
    TempDir dir;
    const std::string pdf = dir.file("carried.pdf");
    host::Options options;
    carry(options, jpx);
    // Drops errors left from earlier work, so that only this export's can count.
    host::take_errors();
    expect_export_done(
        export_without_rows(pdf, recipe.width, recipe.height, bits_of(recipe), options), pdf);
    const std::string file = read_file(pdf);
    // Object 7 is the image of the first page in a new file. The tests that append look for the
    // second page's image in object 14, so a change in how the writer numbers its objects has to
    // be followed in each of them.
    EXPECT_EQ(qpdf_raw_stream(pdf, 7), jpx);
    const std::string dictionary = dictionary_with(file, "/Subtype /Image");
    // The carriage return closes the entry, so the match proves that /JPXDecode is the whole value
    // and not the start of a longer one.
    EXPECT_NE(dictionary.find("/Filter /JPXDecode\r"), std::string::npos);
    EXPECT_NE(dictionary.find(recipe.components == 3 ? "/ColorSpace /DeviceRGB\r"
                                                     : "/ColorSpace /DeviceGray\r"),
              std::string::npos);
    // /JPXDecode is of PDF 1.5: the catalog says so, the header stays this writer's.
    EXPECT_EQ(file.substr(0, 9), "%PDF-1.3\r");
    // A version in the catalog takes precedence over an earlier one in the header, which is why
    // the header can stay at 1.3.
    EXPECT_NE(file.find("/Type /Catalog\r/Version /1.5\r"), std::string::npos);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    expect_readers_decode(pdf, dir, source, recipe.width, recipe.height);
}

// Both containers in colour and gray, then one recipe each for tiles, lossy layers, another
// progression order and size. The names become parts of test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CarriedJpxReaders,
    ::testing::Values(JpxRecipe{"jp2_rgb", 67, 45, 3}, JpxRecipe{"jp2_gray", 53, 31, 1},
                      JpxRecipe{"codestream_rgb", 40, 24, 3, false},
                      JpxRecipe{"codestream_gray", 33, 17, 1, false},
                      JpxRecipe{"tiles", 90, 70, 3, true, 32},
                      JpxRecipe{"irreversible_layers", 64, 48, 3, true, 0, true, 3},
                      JpxRecipe{"resolution_progression", 61, 50, 3, false, 0, false, 1, 5,
                                OPJ_RPCL},
                      // Larger than one piece of the output stage.
                      JpxRecipe{"several_pieces", 400, 300, 3}),
    [](const ::testing::TestParamInfo<JpxRecipe>& param) { return std::string(param.param.name); });

// ---- Encrypted and appended ---------------------------------------------------------

TEST(CarriedJpx, EncryptedAndAppendedPagesCarryTheSameData) {
    const JpxRecipe recipe{"photo", 48, 40, 3};
    const std::string jpx = make_jpx(recipe);
    const std::vector<uint8_t> source = openjpeg_rgb(jpx);
    // The empty string stands for a run without encryption; the others are the option names
    // themselves.
    for (const char* encryption : {"", "ENCRYPT_40", "ENCRYPT_128", "ENCRYPT_AES256"}) {
        SCOPED_TRACE(encryption);
        TempDir dir;
        const std::string pdf = dir.file("doc.pdf");
        host::Options first;
        host::Options options;
        // Both exports get the same owner and user passwords, since the second one appends to the
        // file the first one encrypted.
        for (host::Options* each : {&first, &options})
            if (*encryption != '\0') each->text(encryption, "owner").text("ENCRYPT_USER", "user");
        const std::string password = *encryption != '\0' ? "user" : "";
        // A carried page first (a new file), then one appended to it.
        carry(first, jpx);
        // Cleared once, before the first export: an error from either of the two would be seen by
        // the checks that follow.
        host::take_errors();
        expect_export_done(export_without_rows(pdf, recipe.width, recipe.height, 24, first), pdf);
        carry(options, jpx);
        expect_export_done(export_without_rows(pdf, recipe.width, recipe.height, 24, options), pdf);
        const std::string file = read_file(pdf);
        // AES-256 files declare PDF 1.7 already.
        const bool aes = std::strcmp(encryption, "ENCRYPT_AES256") == 0;
        // One comparison for both directions: the catalog must have the entry in files that are
        // not AES-256, and must not have it in those that are.
        EXPECT_EQ(file.find("/Version /1.5\r") != std::string::npos, !aes);
        EXPECT_EQ(qpdf_check(pdf, password).status, 0) << qpdf_check(pdf, password).output;
        // Both streams have to equal the source once decrypted, the first page's and the appended
        // one's.
        EXPECT_EQ(qpdf_raw_stream(pdf, 7, password), jpx);
        EXPECT_EQ(qpdf_raw_stream(pdf, 14, password), jpx);
        const PdfjsImages shown = pdfjs_images(pdf, password);
        ASSERT_TRUE(shown.ok) << shown.message;
        ASSERT_EQ(shown.images.size(), 2u);
        // Both pages carry the same picture, so one reference serves for both images.
        for (const PnmImage& image : shown.images)
            EXPECT_LE(largest_difference(rgb_samples(image), source), 1);
        const Decoded second = mupdf_page(pdf, dir, password);
        ASSERT_TRUE(second.ok) << second.message;
        EXPECT_LE(largest_difference(second.rgb, source), 1);
        // The file holds the data itself only where it is not encrypted.
        const bool plain = file.find(jpx.substr(200, 64)) != std::string::npos;
        // Looks for 64 bytes of the source from offset 200, a run long enough not to turn up by
        // chance in encrypted data. The source must be longer than 200 bytes, or substr throws.
        EXPECT_EQ(plain, *encryption == '\0');
    }
}

// A JPEG 2000 page appended to a file of rows: the file keeps its header and
// catalog, and the readers still draw the page.
TEST(CarriedJpx, APageAppendedToAnOlderFileIsDrawn) {
    // Gray and a bare codestream, so the appended page differs from the first one in depth and
    // size as well as in filter.
    const JpxRecipe recipe{"photo", 30, 20, 1, false};
    const std::string jpx = make_jpx(recipe);
    TempDir dir;
    const std::string pdf = dir.file("older.pdf");
    TestImage rows = random_image(20, 10, 24, 0, 3);
    host::take_errors();
    // The first page is made of ordinary rows without options, which gives a file whose catalog
    // was not written for /JPXDecode.
    export_image(plugin(), pdf, rows, nullptr);
    host::Options options;
    carry(options, jpx);
    expect_export_done(export_without_rows(pdf, 30, 20, 8, options), pdf);
    EXPECT_EQ(qpdf_check(pdf).status, 0) << qpdf_check(pdf).output;
    EXPECT_EQ(qpdf_raw_stream(pdf, 14), jpx);
    const std::vector<uint8_t> source = openjpeg_rgb(jpx);
    // Only page 2 is extracted, so numbering starts at 000 with the carried picture.
    const CommandResult extracted =
        run_command("pdfimages -f 2 -l 2 " + quoted(pdf) + " " + quoted(dir.file("p")));
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    PnmImage poppler;
    // pdfimages writes gray as .pgm and colour as .ppm; either is accepted, and rgb_samples brings
    // both to RGB for the comparison.
    ASSERT_TRUE(read_pnm(dir.file("p-000.pgm"), poppler) ||
                read_pnm(dir.file("p-000.ppm"), poppler));
    EXPECT_LE(largest_difference(rgb_samples(poppler), source), 1);
    const Decoded mupdf = mupdf_page(pdf, dir);
    ASSERT_TRUE(mupdf.ok) << mupdf.message;
    const PdfjsImages shown = pdfjs_images(pdf);
    ASSERT_TRUE(shown.ok) << shown.message;
    // Image 0 is the page of rows, image 1 the appended one.
    ASSERT_EQ(shown.images.size(), 2u);
    EXPECT_LE(largest_difference(rgb_samples(shown.images[1]), source), 1);
}

// ---- What is refused ------------------------------------------------------------------

std::string with_byte(std::string data, size_t at, uint8_t value) {
    // Works on a copy, so calls can be nested and the valid data stays as it was for the next
    // case. `at` must lie within the data.
    data[at] = static_cast<char>(value);
    return data;
}

// Writes four bytes with the highest first, as box lengths and the fields of SIZ are stored: 1000
// becomes 00 00 03 E8. The four bytes must lie within the data.
std::string with_word(std::string data, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
    return data;
}

size_t find(const std::string& data, const std::string& what, size_t from = 0) {
    return data.find(what, from);
}

// Offset of the first marker `code` of a codestream at or after `from`.
size_t marker_at(const std::string& data, uint8_t code, size_t from = 0) {
    // A plain search for two bytes, not a walk from segment to segment. It finds the right place
    // as long as no earlier segment happens to hold the same pair.
    return find(data, std::string("\xFF") + static_cast<char>(code), from);
}

// Each row gives a name, the data and the width, height and depth announced for the page. In the
// first five rows the data is valid and the announced values are wrong. In most of the others
// those values fit the source and the data is damaged, so a row tests one rule at a time; keep
// that when adding rows.
std::vector<RefusedData> bad_data() {
    const std::string jp2 = make_jpx({"jp2", 32, 24, 3});
    const std::string j2k = make_jpx({"j2k", 32, 24, 3, false});
    const std::string gray = make_jpx({"gray", 32, 24, 1, false});
    const std::string tiled = make_jpx({"tiled", 64, 48, 3, false, 32});
    // These offsets point at a marker's 0xFF byte, and its segment length follows at +2. In SIZ
    // the width is at +6, the height at +10, the tile size at +22 and +26, and the first
    // component's depth at +40. In SOT the tile index ends at +5, the tile part's length is at +6
    // and the number of parts at +11.
    const size_t siz = marker_at(j2k, 0x51);
    const size_t cod = marker_at(j2k, 0x52);
    const size_t sot = marker_at(j2k, 0x90);
    // These offsets point at a box's type: its length is in the four bytes before, its content
    // starts four bytes after. So ihdr + 4 is the height, where 25 contradicts the 24 of the
    // codestream, and ihdr + 14 is the depth less one, where 15 means 16 bits.
    const size_t ihdr = find(jp2, "ihdr");
    const size_t colr = find(jp2, "colr");
    const size_t jp2c = find(jp2, "jp2c");
    const size_t ftyp = find(jp2, "ftyp");
    const size_t jp2h = find(jp2, "jp2h");
    // The colour box as sYCC (18), which readers convert each their own way.
    const std::string sycc = with_word(jp2, colr + 7, 18);
    std::string withPalette = jp2;
    // Puts an empty palette box, 8 bytes of header alone, right behind the colour box. That box is
    // 15 bytes long and its type stands 4 bytes in, so it ends at colr + 11. The enclosing jp2h
    // box is then declared 8 bytes longer, from 45 to 53; otherwise its length would no longer
    // cover its boxes and the palette would not be what is tested.
    withPalette.insert(colr + 15 - 4, std::string("\x00\x00\x00\x08pclr", 8));
    withPalette = with_word(withPalette, jp2h - 4,
                            static_cast<uint32_t>(((static_cast<uint8_t>(jp2[jp2h - 4]) << 24) |
                                                   (static_cast<uint8_t>(jp2[jp2h - 3]) << 16) |
                                                   (static_cast<uint8_t>(jp2[jp2h - 2]) << 8) |
                                                   static_cast<uint8_t>(jp2[jp2h - 1])) +
                                                  8));
    // A tile part whose length reaches past the data, and one cut short.
    const std::string longPart = with_word(j2k, sot + 6, static_cast<uint32_t>(j2k.size()));
    // Starts 2 bytes past the first SOT so as not to find it again. The picture of 64 x 48 has 2 x
    // 2 tiles; the data cut here and closed with an end marker keeps only what comes before the
    // second tile part.
    const size_t secondSot = marker_at(tiled, 0x90, marker_at(tiled, 0x90) + 2);
    // Some rows change several places so that only one rule is broken. The tile count case sets a
    // 1000 x 1000 picture, announced as such, with tiles of 1 x 1: a million tiles, where a 16-bit
    // index reaches 65,535. The brand is changed in both places that name it. Cuts within the tile
    // data get an end marker of their own, so it is the lost data that is noticed and not a
    // missing end.
    return {
        {"width_disagrees", j2k, 33, 24, 24},
        {"height_disagrees", j2k, 32, 23, 24},
        {"three_components_as_gray", j2k, 32, 24, 8},
        {"gray_as_colour", gray, 32, 24, 24},
        {"indexed_depth", gray, 32, 24, 4},
        {"empty", "", 32, 24, 24},
        {"not_jpeg_2000", std::string("\xFF\xD8\xFF\xE0", 4), 32, 24, 24},
        // Boxes.
        {"cut_in_the_signature", jp2.substr(0, 10), 32, 24, 24},
        {"cut_in_the_file_type", jp2.substr(0, ftyp + 6), 32, 24, 24},
        {"cut_in_the_header_box", jp2.substr(0, ihdr + 8), 32, 24, 24},
        {"cut_in_the_codestream_box", jp2.substr(0, jp2c + 100), 32, 24, 24},
        {"codestream_box_longer_than_the_data",
         with_word(jp2, jp2c - 4, static_cast<uint32_t>(jp2.size())), 32, 24, 24},
        {"box_length_below_its_header", with_word(jp2, jp2h - 4, 7), 32, 24, 24},
        {"not_branded_jp2", with_word(with_word(jp2, ftyp + 4, 0x6A707820), ftyp + 12, 0x6A707820),
         32, 24, 24},
        {"no_codestream_box", jp2.substr(0, jp2c - 4), 32, 24, 24},
        {"header_size_disagrees_with_the_codestream", with_word(jp2, ihdr + 4, 25), 32, 24, 24},
        {"header_components_disagree", with_byte(jp2, ihdr + 13, 1), 32, 24, 24},
        {"sixteen_bits_in_the_header", with_byte(jp2, ihdr + 14, 15), 32, 24, 24},
        {"sycc_colours", sycc, 32, 24, 24},
        {"palette_box", withPalette, 32, 24, 24},
        // Markers.
        {"no_start_of_codestream", with_byte(j2k, 1, 0x4E), 32, 24, 24},
        {"size_not_second", with_byte(j2k, siz + 1, 0x52), 32, 24, 24},
        {"size_segment_cut", j2k.substr(0, siz + 20), 32, 24, 24},
        {"size_segment_length_disagrees", with_byte(j2k, siz + 3, 44), 32, 24, 24},
        {"sixteen_bit_component", with_byte(j2k, siz + 40, 15), 32, 24, 24},
        {"signed_component", with_byte(j2k, siz + 40, 0x87), 32, 24, 24},
        {"subsampled_component", with_byte(j2k, siz + 44, 2), 32, 24, 24},
        {"zero_tile_width", with_word(j2k, siz + 22, 0), 32, 24, 24},
        {"more_tiles_than_an_index",
         with_word(with_word(with_word(with_word(j2k, siz + 6, 1000), siz + 10, 1000), siz + 22, 1),
                   siz + 26, 1),
         1000, 1000, 24},
        {"coding_style_length_past_the_data",
         with_byte(with_byte(j2k, cod + 2, 0xFF), cod + 3, 0xFF), 32, 24, 24},
        {"segment_length_below_two", with_byte(with_byte(j2k, cod + 2, 0), cod + 3, 1), 32, 24, 24},
        {"not_a_marker_in_the_header", with_byte(j2k, cod, 0x00), 32, 24, 24},
        {"tile_index_past_the_grid", with_byte(j2k, sot + 5, 1), 32, 24, 24},
        {"tile_part_longer_than_the_data", longPart, 32, 24, 24},
        {"no_end_marker", j2k.substr(0, j2k.size() - 2), 32, 24, 24},
        {"cut_in_the_tile_data", j2k.substr(0, (sot + j2k.size()) / 2) + "\xFF\xD9", 32, 24, 24},
        // OpenJPEG draws a tile that has no data as mid-gray without a word.
        {"second_tile_dropped", tiled.substr(0, secondSot) + "\xFF\xD9", 64, 48, 24},
        {"tile_part_count_disagrees", with_byte(j2k, sot + 11, 2), 32, 24, 24},
    };
}

TEST(CarriedJpx, DataThatDoesNotFitIsRefusedWithCode5AndNoChange) {
    TempDir dir;
    const UntouchedTargets targets(dir);
    // A path where no file exists yet; the last check shows that none of the refusals created one.
    const std::string& fresh = targets.fresh();
    targets.expect_each_refused(bad_data(), carry, VRXDL_ERR_DEPTH);
    // Named without a value, or with JPEG data too: refused.
    host::Options missing;
    // The option is present but has no value. The page must not be started as if the option had
    // not been given.
    missing.missing_value("JPX_DATA");
    host::take_errors();
    EXPECT_FALSE(export_without_rows(fresh, 32, 24, 24, missing).started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    const std::string j2k = make_jpx({"j2k", 32, 24, 3, false});
    host::Options both;
    carry(both, j2k);
    // The same bytes under both names, though they are valid as JPX_DATA alone. The comparison
    // with a list of one shows that the refusal reports a single error.
    both.borrowed("JPEG_DATA", 0, bytes_of(j2k), static_cast<uint32_t>(j2k.size()));
    EXPECT_FALSE(export_without_rows(fresh, 32, 24, 24, both).started);
    EXPECT_EQ(codes(host::take_errors()), std::vector<int32_t>{VRXDL_ERR_DEPTH});
    EXPECT_FALSE(file_exists(fresh));
}

// The check reads nothing past the data it is given: each cut of a valid file
// is refused, under AddressSanitizer without a read outside the exact-size copy.
TEST(CarriedJpx, EveryCutOfTheDataIsRefusedWithinItsLength) {
    // The JP2 file and the bare codestream end differently, one by its box length and one by its
    // end marker, so both are cut.
    for (const bool jp2 : {true, false}) {
        const std::string jpx = make_jpx({"cut", 24, 16, 3, jp2, 0, false, 2});
        for (size_t length = 0; length < jpx.size(); ++length) {
            // The vector holds exactly `length` bytes, so a read past the cut leaves the
            // allocation; in the full string it would land on valid data and go unnoticed. Length
            // 0 is included, where the pointer may be null.
            std::vector<uint8_t> cut(jpx.begin(), jpx.begin() + static_cast<long>(length));
            EXPECT_NE(check_jpx(cut.data(), cut.size(), nullptr), JpxVerdict::Carried) << length;
        }
        // The whole data has to be accepted, or a check that refused everything would pass the
        // loop above. Its reported length covers all of the data, boxes included for JP2.
        JpxFrame frame{};
        ASSERT_EQ(check_jpx(bytes_of(jpx), jpx.size(), &frame), JpxVerdict::Carried);
        EXPECT_EQ(frame.length, jpx.size());
        EXPECT_EQ(frame.jp2, jp2);
    }
}

// A codestream is carried up to its end marker: bytes after it stay out.
TEST(CarriedJpx, BytesAfterTheCodestreamsEndStayOutOfThePage) {
    const std::string j2k = make_jpx({"j2k", 16, 8, 3, false});
    TempDir dir;
    const std::string pdf = dir.file("tail.pdf");
    // 14 bytes that belong to no marker. The export succeeds, and the stored stream must equal the
    // source without them.
    const std::string padded = j2k + "trailing bytes";
    host::Options options;
    carry(options, padded);
    host::take_errors();
    expect_export_done(export_without_rows(pdf, 16, 8, 24, options), pdf);
    EXPECT_EQ(qpdf_raw_stream(pdf, 7), j2k);
}

}  // namespace

// A codestream of a few hundred bytes whose SIZ declares 12 x 15,204,362
// samples (found by fuzzing: OpenJPEG would allocate 730 MB for it) is refused
// before anything is decoded.
const uint8_t kSampleBomb[] = {
    0xff, 0x4f, 0xff, 0x51, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0xe8, 0x00, 0x0a,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x15, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x01, 0xff, 0x52, 0x00,
    0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x04, 0x04, 0x00, 0x01, 0xff, 0x5c, 0x00, 0x0d, 0x40,
    0x40, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50, 0xff, 0x64, 0x00, 0x25, 0x00, 0x01,
    0x43, 0x72, 0x65, 0x61, 0x74, 0x65, 0x64, 0x20, 0x62, 0x79, 0x20, 0x4f, 0x70, 0x65, 0x6e, 0x4a,
    0x50, 0x45, 0x47, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x32, 0x2e, 0x35, 0x2e,
    0x30, 0xff, 0x90, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x75, 0x00, 0x00, 0xff, 0x93, 0xcf,
    0xb4, 0x18, 0x08, 0x96, 0xb2, 0x14, 0x38, 0x5f, 0xc0, 0x3a, 0x0a, 0x00, 0xe8, 0x20, 0x09, 0x07,
    0xc0, 0x7c, 0x23, 0x40, 0x7c, 0x22, 0x40, 0x7c, 0x81, 0x40, 0x17, 0x64, 0xd8, 0x02, 0xff, 0x7f,
    0x0b, 0x4f, 0x8a, 0x27, 0x0f, 0xa8, 0xba, 0x03, 0xbf, 0xc0, 0x7c, 0x28, 0xc0, 0xf9, 0x08, 0x40,
    0x7c, 0x84, 0x80, 0x14, 0x3a, 0x29, 0xe7, 0x67, 0x24, 0xa4, 0x06, 0x36, 0xaa, 0x7a, 0x2e, 0x17,
    0x5a, 0x35, 0x07, 0x7f, 0x31, 0x7a, 0x22, 0x1d, 0xbd, 0xc1, 0x4f, 0x9a, 0x51, 0x4f, 0x8e, 0xe6,
    0x62, 0x66, 0x47, 0x9f, 0x15, 0x41, 0x60, 0x85, 0x40, 0xca, 0x69, 0x18, 0x7b, 0xa4, 0x04, 0xc9,
    0x34, 0xe9, 0xd5, 0xe4, 0xd1, 0x81, 0xff, 0xd9,
};

TEST(CarriedJpx, APictureFarLargerThanItsDataIsRefusedBeforeDecoding) {
    // The structure reader alone must refuse, from the declared size: 12 x 15,204,362 is
    // 182,452,344 samples, about 730 MB at four bytes each. The full check below has to give the
    // same verdict.
    EXPECT_EQ(read_jpx_structure(kSampleBomb, sizeof kSampleBomb, nullptr),
              JpxVerdict::Unsupported);
    EXPECT_EQ(check_jpx(kSampleBomb, sizeof kSampleBomb, nullptr), JpxVerdict::Unsupported);
    // For an argument of 1,048,576 the limit is exactly kMaxJpxSamples, so a change to either the
    // function or the constant that breaks this relation shows up here.
    EXPECT_EQ(jpx_sample_limit(uint64_t{1} << 20), kMaxJpxSamples);
}
