package com.corvane.quillcore.token;

import sun.security.pkcs11.wrapper.CK_C_INITIALIZE_ARGS;
import sun.security.pkcs11.wrapper.PKCS11;
import sun.security.pkcs11.wrapper.PKCS11Constants;

/**
 * The child process that loads a token module before the engine does (see {@link ModuleCheck}):
 * loads it as the engine will, says whether it got through, and ends. Whether the module itself
 * could be used is the engine's to find out and tell.
 */
public final class ModuleProbe {
    static final String STARTED = "quillcore-probe: loading";
    static final String ANSWERED = "quillcore-probe: answered";

    private ModuleProbe() {}

    public static void main(String[] args) {
        System.out.println(STARTED);
        System.out.flush();
        try {
            CK_C_INITIALIZE_ARGS init = new CK_C_INITIALIZE_ARGS();
            init.flags = PKCS11Constants.CKF_OS_LOCKING_OK;
            PKCS11.getInstance(args[0], "C_GetFunctionList", init, false);
        } catch (Exception | LinkageError e) {
            // A refusal is an answer too: the engine loads it again and tells why.
        }
        System.out.println(ANSWERED);
        System.out.flush();
        // What the module does while it is unloaded is not loading: the answer is given.
        Runtime.getRuntime().halt(0);
    }
}
