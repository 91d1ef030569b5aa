import { Toaster, toast } from "sonner";

/** The one toast host of the main window: bottom right, 4 s, three at most. */
export function ToastHost() {
  return (
    <Toaster
      position="bottom-right"
      theme="system"
      duration={4000}
      visibleToasts={3}
      offset={24}
      gap={14}
      toastOptions={{ unstyled: true, classNames: { toast: "velmo-toast" } }}
    />
  );
}

export const showSuccess = (title: string) => toast.success(title);
export const showError = (title: string) => toast.error(title);
