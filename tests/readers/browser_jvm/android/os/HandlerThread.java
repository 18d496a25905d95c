package android.os;

import mavrikon.stub.Scenario;

public class HandlerThread {
  private final String name;
  private boolean started;
  public HandlerThread(String name) { this.name = name; }
  public void start() {
    started = true;
    Scenario.log("thread " + name);
  }
  public Looper getLooper() { return started ? new Looper() : null; }
  public boolean quitSafely() {
    Scenario.log("quit live=" + Scenario.live);
    return true;
  }
}
