package com.corvane.quillcore;

import com.corvane.quillcore.http.EngineServer;
import com.corvane.quillcore.token.PinDialog;
import com.corvane.quillcore.token.Sessions;
import com.corvane.quillcore.token.Tokens;
import java.io.File;

/**
 * The signing engine: serves the signing protocol over HTTPS on 127.0.0.1.
 *
 * Settings, each a system property or else an environment variable:
 *   signer.port                  SIGNER_PORT              port (default 18899; 0 picks a free one)
 *   signer.pkcs11.module         SIGNER_PKCS11_MODULE     PKCS#11 module (default p11-kit's proxy)
 *   signer.pin.dialog            SIGNER_PIN_DIALOG        password dialog program (default zenity)
 *   signer.session.idle.seconds  SIGNER_SESSION_IDLE      idle time that ends a session (default 600)
 *   signer.max.pdf.mb            SIGNER_MAX_PDF_MB        largest PDF accepted (default 1024)
 */
public final class Main {
    private static final String[] PROXY_MODULES = {
        "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", "/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so",
        "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so"};

    private Main() {}

    public static void main(String[] args) {
        try {
            int port = Integer.parseInt(setting("signer.port", "SIGNER_PORT", "18899"));
            String module = setting("signer.pkcs11.module", "SIGNER_PKCS11_MODULE", defaultModule());
            String dialog = setting("signer.pin.dialog", "SIGNER_PIN_DIALOG", "zenity");
            long idle = Long.parseLong(setting("signer.session.idle.seconds", "SIGNER_SESSION_IDLE", "600"));
            long maxPdf = Long.parseLong(setting("signer.max.pdf.mb", "SIGNER_MAX_PDF_MB", "1024")) << 20;

            Tokens tokens = new Tokens(module, new PinDialog(dialog));
            Sessions sessions = new Sessions(tokens, Math.max(1, idle) * 1000);
            EngineServer server = new EngineServer(new SigningService(tokens, sessions), maxPdf, 64 << 20);
            int bound = server.start(port);
            System.err.println("quillcore: listening on https://127.0.0.1:" + bound);
        } catch (Exception e) {
            System.err.println("quillcore: cannot start: " + e.getMessage());
            System.exit(1);
        }
    }

    private static String setting(String property, String env, String fallback) {
        String v = System.getProperty(property);
        if (v == null || v.isEmpty()) v = System.getenv(env);
        return v == null || v.isEmpty() ? fallback : v;
    }

    private static String defaultModule() {
        for (String m : PROXY_MODULES) {
            if (new File(m).isFile()) return m;
        }
        return PROXY_MODULES[0];
    }
}
