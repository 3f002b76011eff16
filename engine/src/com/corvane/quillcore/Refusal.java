package com.corvane.quillcore;

/**
 * A request the engine will not carry out: the HTTP status and one line of text that the user
 * reads inside the application's failure message. The text never holds a secret.
 */
public final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;
    private final int status;

    public Refusal(int status, String message) {
        super(message, null, false, false);
        this.status = status;
    }

    public Refusal(int status, String message, Throwable cause) {
        super(message, cause, false, false);
        this.status = status;
    }

    public int status() {
        return status;
    }

    public static Refusal badRequest(String message) {
        return new Refusal(400, message);
    }

    public static Refusal unprocessable(String message) {
        return new Refusal(422, message);
    }
}
