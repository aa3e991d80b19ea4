// Decodes every image the pages of a PDF paint, as pdf.js (the legacy build of
// pdfjs-dist) decodes them, into binary PPM files: PREFIX-000.ppm, -001.ppm ...
// in painting order over all pages, RGB, top row first.
//
//   node pdfjs_images.mjs FILE.pdf PREFIX [PASSWORD]
//
// With VR8PDF_PDFJS_ALPHA=1 in the environment, the alpha of an image that
// has any (a soft mask) goes to PREFIX-000-alpha.pgm and so on; without it an
// image with alpha is a fault.
//
// pdf.js recovers from most damage with no more than a warning on the console,
// so every line it prints counts as a complaint: the script then exits with
// status 1 and the lines on standard error. A page is only right when pdf.js
// opens it without a word.
import fs from "node:fs";

const [pdfPath, prefix, password] = process.argv.slice(2);
if (!pdfPath || !prefix) {
  process.stderr.write("usage: node pdfjs_images.mjs FILE.pdf PREFIX [PASSWORD]\n");
  process.exit(2);
}

function fail(message) {
  process.stderr.write(`pdf.js: ${pdfPath}: ${message}\n`);
  process.exit(1);
}

// Without a canvas package the legacy build says, soon after loading, that it
// cannot provide the drawing classes; decoding images needs none of them.
const drawingNotice = /^Warning: Cannot polyfill `(DOMMatrix|Path2D|ImageData)`, rendering may be broken\.$/;

// pdf.js speaks through the console, in the fake worker too; nothing else it
// says may slip through unseen.
const complaints = [];
for (const name of ["log", "info", "warn", "error", "debug", "trace"]) {
  console[name] = (...args) => {
    const line = args.map(String).join(" ");
    if (!drawingNotice.test(line)) complaints.push(line);
  };
}

function failOnComplaints(where) {
  if (complaints.length > 0) fail(`${where}:\n  ${complaints.join("\n  ")}`);
}

// A guard against a promise pdf.js never settles.
const deadline = setTimeout(() => fail("no answer within 120 s"), 120000);

let pdfjs;
try {
  pdfjs = await import("pdfjs-dist/legacy/build/pdf.mjs");
} catch (error) {
  fail(`cannot load pdfjs-dist (run scripts/install-deps.sh): ${error.message}`);
}
failOnComplaints("loading pdfjs-dist");

const { ImageKind, OPS } = pdfjs;

// The decoded image behind an operator's object name. Objects whose name
// starts with "g_" are shared between pages.
function paintedObject(page, name) {
  const objects = name.startsWith("g_") ? page.commonObjs : page.objs;
  return new Promise((resolve) => objects.get(name, resolve));
}

const alphaWanted = process.env.VR8PDF_PDFJS_ALPHA === "1";
let lastAlpha = null;

function rgbOf(image, where) {
  lastAlpha = null;
  const { width, height, kind, data } = image;
  if (!data) fail(`${where}: pdf.js handed over no samples`);
  if (!(width > 0 && height > 0)) fail(`${where}: size ${width} x ${height}`);
  const pixels = width * height;
  const rgb = Buffer.alloc(pixels * 3);
  if (kind === ImageKind.GRAYSCALE_1BPP) {
    // Rows padded to whole bytes, most significant bit first; pdf.js has
    // applied /Decode and /BlackIs1 already, so 1 is white.
    const rowBytes = (width + 7) >> 3;
    if (data.length < rowBytes * height)
      fail(`${where}: ${data.length} bytes of 1-bit samples for ${height} rows of ${rowBytes}`);
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        const white = data[y * rowBytes + (x >> 3)] & (0x80 >> (x & 7));
        rgb.fill(white ? 255 : 0, (y * width + x) * 3, (y * width + x) * 3 + 3);
      }
    }
  } else if (kind === ImageKind.RGB_24BPP) {
    if (data.length < pixels * 3) fail(`${where}: ${data.length} bytes of RGB samples for ${pixels} pixels`);
    rgb.set(data.subarray(0, pixels * 3));
  } else if (kind === ImageKind.RGBA_32BPP) {
    if (data.length < pixels * 4) fail(`${where}: ${data.length} bytes of RGBA samples for ${pixels} pixels`);
    const alpha = Buffer.alloc(pixels);
    for (let i = 0; i < pixels; ++i) {
      // Unless asked for, the pages hold opaque images only: any other alpha is a fault.
      if (!alphaWanted && data[i * 4 + 3] !== 255) fail(`${where}: pixel ${i} has alpha ${data[i * 4 + 3]}`);
      alpha[i] = data[i * 4 + 3];
      rgb[i * 3] = data[i * 4];
      rgb[i * 3 + 1] = data[i * 4 + 1];
      rgb[i * 3 + 2] = data[i * 4 + 2];
    }
    if (alphaWanted) lastAlpha = alpha;
  } else {
    fail(`${where}: samples of unknown kind ${kind}`);
  }
  return rgb;
}

function writePpm(index, width, height, rgb) {
  const name = `${prefix}-${String(index).padStart(3, "0")}.ppm`;
  fs.writeFileSync(name, Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), rgb]));
  if (lastAlpha === null) return;
  const alphaName = `${prefix}-${String(index).padStart(3, "0")}-alpha.pgm`;
  fs.writeFileSync(alphaName, Buffer.concat([Buffer.from(`P5\n${width} ${height}\n255\n`), lastAlpha]));
}

const imageOperators = new Map([
  [OPS.paintImageXObject, "image"],
  [OPS.paintImageXObjectRepeat, "image"],
  [OPS.paintInlineImageXObject, "inline"],
  [OPS.paintInlineImageXObjectGroup, "unsupported"],
  [OPS.paintImageMaskXObject, "unsupported"],
  [OPS.paintImageMaskXObjectGroup, "unsupported"],
  [OPS.paintImageMaskXObjectRepeat, "unsupported"],
  [OPS.paintSolidColorImageMask, "unsupported"],
]);

let document;
try {
  const task = pdfjs.getDocument({
    data: new Uint8Array(fs.readFileSync(pdfPath)),
    password: password ?? "",
    // Its infos are timings and notes that valid files earn too: it notes a
    // bad code at the end-of-facsimile-block that ends a Group 4 stream.
    verbosity: pdfjs.VerbosityLevel.WARNINGS,
    // Errors must stop the reader, not turn into a blank image.
    stopAtErrors: true,
    // Raw samples rather than a bitmap, and nothing a browser would provide.
    isOffscreenCanvasSupported: false,
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
  });
  document = await task.promise;
  failOnComplaints("opening");
  let written = 0;
  for (let number = 1; number <= document.numPages; ++number) {
    const page = await document.getPage(number);
    const operators = await page.getOperatorList();
    for (let i = 0; i < operators.fnArray.length; ++i) {
      const use = imageOperators.get(operators.fnArray[i]);
      if (use === undefined) continue;
      const where = `page ${number}, image ${written}`;
      if (use === "unsupported") fail(`${where}: painted as a mask or group, operator ${operators.fnArray[i]}`);
      const args = operators.argsArray[i];
      const image = use === "inline" ? args[0] : await paintedObject(page, args[0]);
      if (!image) fail(`${where}: pdf.js decoded nothing`);
      writePpm(written, image.width, image.height, rgbOf(image, where));
      ++written;
    }
    failOnComplaints(`page ${number}`);
    page.cleanup();
  }
  await document.destroy();
  failOnComplaints("closing");
} catch (error) {
  fail(`${error.name ?? "error"}: ${error.message ?? error}${complaints.length ? "\n  " + complaints.join("\n  ") : ""}`);
}
clearTimeout(deadline);
process.exit(0);
