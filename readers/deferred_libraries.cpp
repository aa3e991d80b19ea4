/*
 * Opens shared libraries at run time and fills tables of function pointers from them, one table
 * for each family of calls. A getter such as gif_calls reaches a function-local static, whose
 * first use runs the matching load function; that one binds the symbols through Library and copies
 * out the failure text. The getter then hands out either the table or the failure. The reference
 * getters at the end skip that test, so they rely on an earlier pointer getter having succeeded.
 */
#include "readers/deferred_libraries.h"

#include <dlfcn.h>

namespace reader {
namespace {

// One library's handle and the reason it failed, if it did. Never closed: the
// readers' objects may live until the process ends.
class Library {
public:
    explicit Library(const char* soname) : soname_(soname) {
        // RTLD_NOW resolves the library's undefined functions here, so a broken installation gives
        // a null handle and a reason instead of ending the process at some later call. RTLD_LOCAL
        // keeps its symbols out of the lookups of libraries loaded afterwards.
        handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) fail(dlerror());
    }

    // Sets `function` to the library's symbol `name`, unless an earlier step failed.
    template <typename Function>
    void bind(const char* name, Function& function) {
        // Keeps the first failure as the one reported. It also keeps a null handle away from
        // dlsym, which on Linux would take it as RTLD_DEFAULT and search the libraries already
        // loaded.
        if (!failure_.empty()) return;
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr)
            fail((std::string("it has no ") + name).c_str());
        else
            function = reinterpret_cast<Function>(symbol);
    }

    // Empty as long as the library opened and every bind so far found its symbol.
    const std::string& failure() const { return failure_; }

private:
    // Builds the whole message at once, copying `reason`, because dlerror's text lasts only until
    // the next dl call. A missing DGifOpen reads "<soname> cannot be loaded (it has no DGifOpen)";
    // a null reason leaves out the parentheses.
    void fail(const char* reason) {
        failure_ = std::string(soname_) + " cannot be loaded" +
                   (reason != nullptr ? std::string(" (") + reason + ")" : std::string());
    }

    // Held by pointer, not copied, so the string must outlive this object; the load functions pass
    // macros for it.
    const char* soname_;
    void* handle_ = nullptr;
    std::string failure_;
};

template <typename Calls>
struct Loaded {
    // The braces set every pointer to null, so a function that was never bound is null rather than
    // indeterminate.
    Calls calls{};
    std::string failure;
};

// Turns a load result into the getters' contract: one missing symbol withholds the whole table,
// even if other pointers were filled. `error` is left untouched on success. The returned pointer
// refers into `loaded`, which therefore has to be one of the statics below and not a temporary.
template <typename Calls>
const Calls* answer(const Loaded<Calls>& loaded, std::string& error) {
    if (loaded.failure.empty()) return &loaded.calls;
    error = loaded.failure;
    return nullptr;
}

// The pointers stay valid after `library` goes out of scope, since Library has no destructor that
// closes the handle. Its failure text does go with it, hence the copy before returning.
Loaded<GifCalls> load_gif() {
    Loaded<GifCalls> loaded;
    Library library(VR8PDF_GIF_SONAME);
    GifCalls& c = loaded.calls;
    library.bind("DGifOpen", c.DGifOpen);
    library.bind("DGifCloseFile", c.DGifCloseFile);
    library.bind("DGifGetRecordType", c.DGifGetRecordType);
    library.bind("DGifGetExtension", c.DGifGetExtension);
    library.bind("DGifGetExtensionNext", c.DGifGetExtensionNext);
    library.bind("DGifExtensionToGCB", c.DGifExtensionToGCB);
    library.bind("DGifGetImageHeader", c.DGifGetImageHeader);
    library.bind("DGifGetLine", c.DGifGetLine);
    library.bind("GifErrorString", c.GifErrorString);
    loaded.failure = library.failure();
    return loaded;
}

Loaded<WebpCalls> load_webp() {
    Loaded<WebpCalls> loaded;
    Library decoder(VR8PDF_WEBP_SONAME);
    WebpCalls& c = loaded.calls;
    decoder.bind("WebPGetFeaturesInternal", c.WebPGetFeaturesInternal);
    decoder.bind("WebPDecodeBGRInto", c.WebPDecodeBGRInto);
    decoder.bind("WebPDecodeBGRAInto", c.WebPDecodeBGRAInto);
    // Opened even when the decoder failed: each Library tracks its own failure, and the two are
    // only combined at the end.
    Library demuxer(VR8PDF_WEBPDEMUX_SONAME);
    demuxer.bind("WebPDemuxInternal", c.WebPDemuxInternal);
    demuxer.bind("WebPDemuxDelete", c.WebPDemuxDelete);
    demuxer.bind("WebPDemuxGetI", c.WebPDemuxGetI);
    demuxer.bind("WebPDemuxGetFrame", c.WebPDemuxGetFrame);
    demuxer.bind("WebPDemuxNextFrame", c.WebPDemuxNextFrame);
    demuxer.bind("WebPDemuxReleaseIterator", c.WebPDemuxReleaseIterator);
    demuxer.bind("WebPDemuxGetChunk", c.WebPDemuxGetChunk);
    demuxer.bind("WebPDemuxReleaseChunkIterator", c.WebPDemuxReleaseChunkIterator);
    demuxer.bind("WebPAnimDecoderOptionsInitInternal", c.WebPAnimDecoderOptionsInitInternal);
    demuxer.bind("WebPAnimDecoderNewInternal", c.WebPAnimDecoderNewInternal);
    demuxer.bind("WebPAnimDecoderHasMoreFrames", c.WebPAnimDecoderHasMoreFrames);
    demuxer.bind("WebPAnimDecoderGetNext", c.WebPAnimDecoderGetNext);
    demuxer.bind("WebPAnimDecoderReset", c.WebPAnimDecoderReset);
    demuxer.bind("WebPAnimDecoderDelete", c.WebPAnimDecoderDelete);
    // Both libraries must be complete for the table to be handed out. When both failed, only the
    // decoder's reason is reported.
    loaded.failure = !decoder.failure().empty() ? decoder.failure() : demuxer.failure();
    return loaded;
}

// All the symbols are required alike: a library lacking just opj_decoder_set_strict_mode is
// refused as a whole, with that name in the message.
Loaded<OpenJpegCalls> load_openjpeg() {
    Loaded<OpenJpegCalls> loaded;
    Library library(VR8PDF_OPENJPEG_SONAME);
    OpenJpegCalls& c = loaded.calls;
    library.bind("opj_stream_create", c.opj_stream_create);
    library.bind("opj_stream_destroy", c.opj_stream_destroy);
    library.bind("opj_stream_set_user_data", c.opj_stream_set_user_data);
    library.bind("opj_stream_set_user_data_length", c.opj_stream_set_user_data_length);
    library.bind("opj_stream_set_read_function", c.opj_stream_set_read_function);
    library.bind("opj_stream_set_skip_function", c.opj_stream_set_skip_function);
    library.bind("opj_stream_set_seek_function", c.opj_stream_set_seek_function);
    library.bind("opj_create_decompress", c.opj_create_decompress);
    library.bind("opj_destroy_codec", c.opj_destroy_codec);
    library.bind("opj_set_error_handler", c.opj_set_error_handler);
    library.bind("opj_set_warning_handler", c.opj_set_warning_handler);
    library.bind("opj_set_info_handler", c.opj_set_info_handler);
    library.bind("opj_set_default_decoder_parameters", c.opj_set_default_decoder_parameters);
    library.bind("opj_setup_decoder", c.opj_setup_decoder);
    library.bind("opj_decoder_set_strict_mode", c.opj_decoder_set_strict_mode);
    library.bind("opj_read_header", c.opj_read_header);
    library.bind("opj_decode", c.opj_decode);
    library.bind("opj_end_decompress", c.opj_end_decompress);
    library.bind("opj_image_destroy", c.opj_image_destroy);
    loaded.failure = library.failure();
    return loaded;
}

Loaded<LcmsCalls> load_lcms() {
    Loaded<LcmsCalls> loaded;
    Library library(VR8PDF_LCMS2_SONAME);
    LcmsCalls& c = loaded.calls;
    library.bind("cmsCreateContext", c.cmsCreateContext);
    library.bind("cmsDeleteContext", c.cmsDeleteContext);
    library.bind("cmsSetLogErrorHandlerTHR", c.cmsSetLogErrorHandlerTHR);
    library.bind("cmsOpenProfileFromMemTHR", c.cmsOpenProfileFromMemTHR);
    library.bind("cmsCloseProfile", c.cmsCloseProfile);
    library.bind("cmsGetProfileInfoASCII", c.cmsGetProfileInfoASCII);
    library.bind("cmsGetColorSpace", c.cmsGetColorSpace);
    library.bind("cmsIsMatrixShaper", c.cmsIsMatrixShaper);
    library.bind("cmsReadTag", c.cmsReadTag);
    library.bind("cmsEvalToneCurveFloat", c.cmsEvalToneCurveFloat);
    library.bind("cmsBuildParametricToneCurve", c.cmsBuildParametricToneCurve);
    library.bind("cmsFreeToneCurve", c.cmsFreeToneCurve);
    library.bind("cmsD50_xyY", c.cmsD50_xyY);
    library.bind("cmsCreateGrayProfileTHR", c.cmsCreateGrayProfileTHR);
    library.bind("cmsCreate_sRGBProfileTHR", c.cmsCreate_sRGBProfileTHR);
    library.bind("cmsCreateTransformTHR", c.cmsCreateTransformTHR);
    library.bind("cmsDoTransform", c.cmsDoTransform);
    library.bind("cmsDeleteTransform", c.cmsDeleteTransform);
    loaded.failure = library.failure();
    return loaded;
}

// Loaded once for the process, whichever thread asks first.
const Loaded<GifCalls>& loaded_gif() {
    // The language makes other threads wait here while the first one loads. A failure is stored
    // just like a success, so a library that could not be loaded is not tried again in this
    // process.
    static const Loaded<GifCalls> loaded = load_gif();
    return loaded;
}
const Loaded<WebpCalls>& loaded_webp() {
    static const Loaded<WebpCalls> loaded = load_webp();
    return loaded;
}
const Loaded<OpenJpegCalls>& loaded_openjpeg() {
    static const Loaded<OpenJpegCalls> loaded = load_openjpeg();
    return loaded;
}
const Loaded<LcmsCalls>& loaded_lcms() {
    static const Loaded<LcmsCalls> loaded = load_lcms();
    return loaded;
}

}  // namespace

const GifCalls* gif_calls(std::string& error) {
    return answer(loaded_gif(), error);
}
const WebpCalls* webp_calls(std::string& error) {
    return answer(loaded_webp(), error);
}
const OpenJpegCalls* openjpeg_calls(std::string& error) {
    return answer(loaded_openjpeg(), error);
}
const LcmsCalls* lcms_calls(std::string& error) {
    return answer(loaded_lcms(), error);
}

// Returns the table without looking at the failure, so after a failed load its pointers may be
// null. Call it only once gif_calls has returned a table; the three functions below have the same
// precondition.
const GifCalls& gif() {
    return loaded_gif().calls;
}
const WebpCalls& webp() {
    return loaded_webp().calls;
}
const OpenJpegCalls& openjpeg() {
    return loaded_openjpeg().calls;
}
const LcmsCalls& lcms() {
    return loaded_lcms().calls;
}

}  // namespace reader
