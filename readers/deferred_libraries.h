// The libraries that only some inputs need (giflib, libwebp, OpenJPEG, Little
// CMS), loaded the first time such an input comes rather than when the command
// starts: a run of TIFF, PNG, JPEG, BMP or PNM pages maps none of them, and the
// dynamic loader resolves none of their symbols. Each is kept loaded for the
// rest of the process once loaded.
#pragma once

#include <gif_lib.h>
#include <lcms2.h>
#include <openjpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <string>

namespace reader {

// The functions the readers call, under their own names.
struct GifCalls {
    decltype(&::DGifOpen) DGifOpen;
    decltype(&::DGifCloseFile) DGifCloseFile;
    decltype(&::DGifGetRecordType) DGifGetRecordType;
    decltype(&::DGifGetExtension) DGifGetExtension;
    decltype(&::DGifGetExtensionNext) DGifGetExtensionNext;
    decltype(&::DGifExtensionToGCB) DGifExtensionToGCB;
    decltype(&::DGifGetImageHeader) DGifGetImageHeader;
    decltype(&::DGifGetLine) DGifGetLine;
    decltype(&::GifErrorString) GifErrorString;
};

// libwebp and its demuxer. The header's inline helpers (WebPGetFeatures,
// WebPDemux, WebPAnimDecoderNew...) call these with the header's version.
struct WebpCalls {
    decltype(&::WebPGetFeaturesInternal) WebPGetFeaturesInternal;
    decltype(&::WebPDecodeBGRInto) WebPDecodeBGRInto;
    decltype(&::WebPDecodeBGRAInto) WebPDecodeBGRAInto;
    decltype(&::WebPDemuxInternal) WebPDemuxInternal;
    decltype(&::WebPDemuxDelete) WebPDemuxDelete;
    decltype(&::WebPDemuxGetI) WebPDemuxGetI;
    decltype(&::WebPDemuxGetFrame) WebPDemuxGetFrame;
    decltype(&::WebPDemuxNextFrame) WebPDemuxNextFrame;
    decltype(&::WebPDemuxReleaseIterator) WebPDemuxReleaseIterator;
    decltype(&::WebPDemuxGetChunk) WebPDemuxGetChunk;
    decltype(&::WebPDemuxReleaseChunkIterator) WebPDemuxReleaseChunkIterator;
    decltype(&::WebPAnimDecoderOptionsInitInternal) WebPAnimDecoderOptionsInitInternal;
    decltype(&::WebPAnimDecoderNewInternal) WebPAnimDecoderNewInternal;
    decltype(&::WebPAnimDecoderHasMoreFrames) WebPAnimDecoderHasMoreFrames;
    decltype(&::WebPAnimDecoderGetNext) WebPAnimDecoderGetNext;
    decltype(&::WebPAnimDecoderReset) WebPAnimDecoderReset;
    decltype(&::WebPAnimDecoderDelete) WebPAnimDecoderDelete;
};

struct OpenJpegCalls {
    decltype(&::opj_stream_create) opj_stream_create;
    decltype(&::opj_stream_destroy) opj_stream_destroy;
    decltype(&::opj_stream_set_user_data) opj_stream_set_user_data;
    decltype(&::opj_stream_set_user_data_length) opj_stream_set_user_data_length;
    decltype(&::opj_stream_set_read_function) opj_stream_set_read_function;
    decltype(&::opj_stream_set_skip_function) opj_stream_set_skip_function;
    decltype(&::opj_stream_set_seek_function) opj_stream_set_seek_function;
    decltype(&::opj_create_decompress) opj_create_decompress;
    decltype(&::opj_destroy_codec) opj_destroy_codec;
    decltype(&::opj_set_error_handler) opj_set_error_handler;
    decltype(&::opj_set_warning_handler) opj_set_warning_handler;
    decltype(&::opj_set_info_handler) opj_set_info_handler;
    decltype(&::opj_set_default_decoder_parameters) opj_set_default_decoder_parameters;
    decltype(&::opj_setup_decoder) opj_setup_decoder;
    decltype(&::opj_decoder_set_strict_mode) opj_decoder_set_strict_mode;
    decltype(&::opj_read_header) opj_read_header;
    decltype(&::opj_decode) opj_decode;
    decltype(&::opj_end_decompress) opj_end_decompress;
    decltype(&::opj_image_destroy) opj_image_destroy;
};

struct LcmsCalls {
    decltype(&::cmsCreateContext) cmsCreateContext;
    decltype(&::cmsDeleteContext) cmsDeleteContext;
    decltype(&::cmsSetLogErrorHandlerTHR) cmsSetLogErrorHandlerTHR;
    decltype(&::cmsOpenProfileFromMemTHR) cmsOpenProfileFromMemTHR;
    decltype(&::cmsCloseProfile) cmsCloseProfile;
    decltype(&::cmsGetProfileInfoASCII) cmsGetProfileInfoASCII;
    decltype(&::cmsGetColorSpace) cmsGetColorSpace;
    decltype(&::cmsIsMatrixShaper) cmsIsMatrixShaper;
    decltype(&::cmsReadTag) cmsReadTag;
    decltype(&::cmsEvalToneCurveFloat) cmsEvalToneCurveFloat;
    decltype(&::cmsBuildParametricToneCurve) cmsBuildParametricToneCurve;
    decltype(&::cmsFreeToneCurve) cmsFreeToneCurve;
    decltype(&::cmsD50_xyY) cmsD50_xyY;
    decltype(&::cmsCreateGrayProfileTHR) cmsCreateGrayProfileTHR;
    decltype(&::cmsCreate_sRGBProfileTHR) cmsCreate_sRGBProfileTHR;
    decltype(&::cmsCreateTransformTHR) cmsCreateTransformTHR;
    decltype(&::cmsDoTransform) cmsDoTransform;
    decltype(&::cmsDeleteTransform) cmsDeleteTransform;
};

// Each: the library's functions, loaded on the first call; null, with `error`
// naming the library and the loader's reason, when it cannot be loaded (not
// installed, or another version without one of them).
const GifCalls* gif_calls(std::string& error);
const WebpCalls* webp_calls(std::string& error);
const OpenJpegCalls* openjpeg_calls(std::string& error);
const LcmsCalls* lcms_calls(std::string& error);

// The same once a reader has loaded them (before the first call, a loaded
// reader's objects need them to be freed): never null after a successful call
// of the loader above.
const GifCalls& gif();
const WebpCalls& webp();
const OpenJpegCalls& openjpeg();
const LcmsCalls& lcms();

}  // namespace reader
