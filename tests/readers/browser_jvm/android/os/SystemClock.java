package android.os;

// A clock that moves only when the helper sleeps or the scripted window costs time.
public final class SystemClock {
  private static long now = 5_000_000L;
  public static long uptimeMillis() { return now; }
  public static void sleep(long ms) { now += ms; }
  public static void advance(long ms) { now += ms; }
}
