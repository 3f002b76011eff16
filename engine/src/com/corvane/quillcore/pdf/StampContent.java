package com.corvane.quillcore.pdf;

import java.util.Map;

/**
 * What a stamp shows. {@code signerName} is null for an image stamp without a signature: it then
 * shows the image alone. {@code image} is empty when there is none.
 */
public record StampContent(String style, byte[] image, String signerName, String date, String reason,
                           String location, Map<String, String> customFields, boolean badge) {
    public boolean hasImage() {
        return image != null && image.length > 0;
    }
}
