package com.corvane.quillcore.pdf;

import java.io.IOException;
import java.io.InputStream;

/** Makes the detached CMS signature over the bytes that a PDF signature covers. */
public interface SignatureSource {
    byte[] sign(InputStream content) throws IOException;

    /** The signer's name as the stamp and the signature dictionary show it. */
    String signerName();

    /** Bytes that the signature can take at most: the room kept for it in the document. */
    int maxSignatureSize();
}
