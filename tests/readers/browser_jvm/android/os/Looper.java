package android.os;

import mavrikon.stub.Scenario;

public class Looper {
  private static Looper main;
  public static Looper getMainLooper() { return main; }
  public static void prepareMainLooper() {
    Scenario.log("prepareMainLooper");
    main = new Looper();
  }
}
