/** The version of the daemon this client was made with (the package's version). */
export const VERSION = "2.0.1";
