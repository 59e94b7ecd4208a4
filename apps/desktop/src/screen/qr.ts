import QRCode from "qrcode";
import { useEffect, useState } from "react";

/** The SVG text of the QR code of a link: level M, no quiet zone, black on white. */
export function qrSvg(url: string): Promise<string> {
  return QRCode.toString(url, {
    type: "svg",
    errorCorrectionLevel: "M",
    margin: 0,
    color: { dark: "#000000", light: "#ffffff" },
  });
}

/**
 * The drawing of the current link. The previous drawing stays until the new one is ready; a
 * drawing finished for a link that is no longer current is dropped, and a failed one changes nothing.
 */
export function useQrSvg(url: string | null | undefined): string | null {
  const [drawn, setDrawn] = useState<string | null>(null);
  useEffect(() => {
    if (!url) {
      setDrawn(null);
      return;
    }
    let current = true;
    qrSvg(url).then(
      (svg) => {
        if (current) setDrawn(svg);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [url]);
  return url ? drawn : null;
}
